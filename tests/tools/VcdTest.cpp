// The waveform dump, read back with a small VCD reader of its own.
#include "CliSupport.h"
#include "DefaultBoard.h"
#include "SmbusSessions.h"

#include "boardmap/BoardMap.h"
#include "sim/Board.h"
#include "sim/Sim.h"
#include "tools/boardsim/Decode.h"
#include "tools/boardsim/Vcd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <sstream>

namespace {

struct Var {
  unsigned bits;
  std::string name;
};

struct Dump {
  std::string timescale;
  std::map<std::string, Var> vars;  // by identifier
  // Values (by name) after every change at each time, in time order.
  std::vector<std::pair<uint64_t, std::map<std::string, uint64_t>>> at;
  std::string error;
};

Dump ReadVcd(const std::string& text) {
  Dump d;
  std::istringstream in(text);
  std::string word;
  // Header: declarations up to $enddefinitions. Signals of a scope inside
  // "boardsim" are named "scope.signal".
  std::vector<std::string> scopes;
  while (in >> word && word != "$enddefinitions") {
    if (word == "$timescale") {
      in >> d.timescale;
    } else if (word == "$scope") {
      std::string type, name;
      in >> type >> name;
      scopes.push_back(name);
    } else if (word == "$upscope") {
      if (!scopes.empty()) scopes.pop_back();
    } else if (word == "$var") {
      std::string type, id, name;
      unsigned bits = 0;
      in >> type >> bits >> id >> name;
      if (d.vars.count(id)) d.error = "identifier used twice: " + id;
      d.vars[id] = {bits, scopes.size() > 1 ? scopes.back() + "." + name : name};
    }
  }
  in >> word;  // $end
  std::map<std::string, uint64_t> values;
  bool have_time = false;
  uint64_t time = 0;
  auto flush = [&] {
    if (have_time) d.at.emplace_back(time, values);
  };
  while (in >> word) {
    if (word == "$dumpvars" || word == "$end") continue;
    if (word[0] == '#') {
      uint64_t next = std::stoull(word.substr(1));
      if (have_time && next <= time) d.error = "time not increasing at " + word;
      flush();
      time = next;
      have_time = true;
    } else if (word[0] == 'b') {
      std::string id;
      in >> id;
      if (!d.vars.count(id))
        d.error = "unknown identifier " + id;
      else if (word.size() - 1 > d.vars[id].bits)
        d.error = "value wider than " + d.vars[id].name;
      values[d.vars[id].name] = std::stoull(word.substr(1), nullptr, 2);
    } else if (word[0] == '0' || word[0] == '1') {
      std::string id = word.substr(1);
      if (!d.vars.count(id)) d.error = "unknown identifier " + id;
      values[d.vars[id].name] = word[0] == '1';
    } else {
      d.error = "unexpected " + word;
    }
  }
  flush();
  return d;
}

TEST(VcdDump, ReadsBackAsTheRunsEvents) {
  simtest::ScratchDir dir;
  auto r = simtest::RunBoardsim({"--quiet", "--vcd", "run.vcd"}, dir.path());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  Dump d = ReadVcd(simtest::ReadFile(dir.File("run.vcd")));
  ASSERT_EQ(d.error, "");
  EXPECT_EQ(d.timescale, "1ns");
  std::map<std::string, unsigned> widths;
  for (const auto& [id, v] : d.vars) widths[v.name] = v.bits;
  for (const auto& [name, bits] : std::map<std::string, unsigned>{{"addr", 64},
                                                                  {"data", 32},
                                                                  {"rw", 1},
                                                                  {"width", 8},
                                                                  {"kind", 8},
                                                                  {"phase", 8},
                                                                  {"device", 8},
                                                                  {"count", 32},
                                                                  {"strobe", 1},
                                                                  {"board_controller.reg", 16},
                                                                  {"board_controller.data", 32},
                                                                  {"cmos.strobe", 1},
                                                                  {"smbus.data", 32}})
    EXPECT_EQ(widths[name], bits) << name;
  // The strobe falls between instants: keep the instants where it rises.
  std::vector<std::pair<uint64_t, std::map<std::string, uint64_t>>> rising;
  for (const auto& at : d.at)
    if (at.second.at("strobe") == 1) rising.push_back(at);
  // Between two accesses it always falls, so equal back-to-back accesses show.
  for (size_t i = 0; i + 1 < d.at.size(); ++i)
    EXPECT_FALSE(d.at[i].second.at("strobe") == 1 && d.at[i + 1].second.at("strobe") == 1) << d.at[i].first;
  d.at = rising;

  // The same run in this process: its events, by time.
  boardsim::Scenario s = boardsim::DefaultScenario();
  boardsim::Machine m(s);
  m.tracing = true;
  boardsim::RunBootOn(m, s);
  const auto& events = m.board().bus.Recorder().Events();
  ASSERT_FALSE(d.at.empty());
  EXPECT_EQ(d.at.back().second.at("count"), events.size());

  // First accesses, as the trace gives them: the SMBus base read at 0 ns
  // (after "# load" and CreateEventEx, which take no time), then the host
  // status clears 250 ns and 1250 ns later.
  ASSERT_GE(d.at.size(), 3u);
  auto expect_access = [&](size_t i, uint64_t time, uint64_t addr, uint64_t data, uint64_t rw, uint64_t width,
                           uint64_t kind) {
    SCOPED_TRACE(i);
    EXPECT_EQ(d.at[i].first, time);
    const auto& v = d.at[i].second;
    EXPECT_EQ(v.at("addr"), addr);
    EXPECT_EQ(v.at("data"), data);
    EXPECT_EQ(v.at("rw"), rw);
    EXPECT_EQ(v.at("width"), width);
    EXPECT_EQ(v.at("kind"), kind);
    EXPECT_EQ(v.at("phase"), 1u);
  };
  expect_access(0, 0, 0xF80FB020, defaultboard::kSmbusBaseWord, 0, 16, 2);
  EXPECT_EQ(d.at[0].second.at("count"), 3u);
  expect_access(1, 250, defaultboard::kSmbusBase, 0xFF, 1, 8, 1);
  expect_access(2, 1250, defaultboard::kSmbusBase, 0xFF, 1, 8, 1);

  // Every instant shows the last event that began then, and the count of
  // events up to it: nothing is lost or reordered.
  std::map<uint64_t, size_t> last_at;
  for (size_t i = 0; i < events.size(); ++i) last_at[events[i].time_ns] = i;
  ASSERT_EQ(d.at.size(), last_at.size());
  size_t k = 0;
  for (const auto& [time, index] : last_at) {
    ASSERT_EQ(d.at[k].first, time);
    EXPECT_EQ(d.at[k].second.at("count"), index + 1) << time;
    const auto& e = events[index];
    bool access = e.kind != boardtrace::EventKind::Firmware && e.width != 0;
    if (access) {
      EXPECT_EQ(d.at[k].second.at("addr"), e.address) << time;
      EXPECT_EQ(d.at[k].second.at("data"), e.value) << time;
    }
    ++k;
  }
  EXPECT_EQ(d.at.back().second.at("phase"), 3u);

  // Per device: the board controller's scope follows its accesses alone.
  // The first one selects BC_REG_BOARD_ID at legacy boot (reg 0x0F).
  bool seen = false;
  for (const auto& [time, v] : d.at) {
    if (v.at("board_controller.strobe") == 1 && v.at("addr") == 0x600) {
      EXPECT_EQ(v.at("board_controller.reg"), 0x0Fu);
      EXPECT_EQ(v.at("device"), static_cast<uint64_t>(boardmap::Device::BoardController));
      seen = true;
      break;
    }
    EXPECT_EQ(v.at("board_controller.strobe"), 0u) << time;
  }
  EXPECT_TRUE(seen);
}

// A session that starts twice (an image the driver did not build can) is
// two transactions for the host: the decoder pairs each start with the
// host's own record of it, and the dump shows each at its own start.
TEST(VcdDump, EachStartShowsWhatTheHostMadeOfIt) {
  boardsim::Scenario s = boardsim::DefaultScenario();
  boardsim::Machine m(s);
  m.tracing = true;
  auto& bus = m.board().bus;
  bus.tracing = true;
  ASSERT_EQ(bus.MemRead(16, 0xF80FB020), defaultboard::kSmbusBaseWord);  // 0:1F.3 0x20: the host's I/O base
  using namespace smbussession;
  std::vector<Write> sessions;
  for (uint8_t session = 0; session < 2; ++session) {
    sessions.insert(sessions.end(), {{kAddress, kDevice << 1},
                                     {kCommand, static_cast<uint8_t>(0x10 + session)},
                                     {kData0, 3},  // three bytes: the block stays open after its first
                                     {kBlockData, static_cast<uint8_t>(0xA0 + session)},
                                     {kControl, kStart | Protocol(kBlock)}});
  }
  const std::vector<size_t> starts = DriveSmbus(bus, sessions);
  const auto decoded = boardsim_tools::DecodeMachine(m);
  const auto& tx = decoded.transactions;
  std::vector<const boardsim_tools::tx::Smbus*> writes;
  for (const auto& t : tx)
    if (const auto* start = t.As<boardsim_tools::tx::Smbus>()) writes.push_back(start);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0]->start_line, starts[0]);
  EXPECT_EQ(writes[1]->start_line, starts[1]);
  ASSERT_TRUE(writes[0]->host && writes[1]->host);
  EXPECT_EQ(writes[0]->host->outcome, boardsim::SmbusOutcome::Abandoned);
  EXPECT_EQ(writes[1]->host->outcome, boardsim::SmbusOutcome::InProgress);
  EXPECT_EQ(writes[1]->command, 0x11);
  EXPECT_TRUE(decoded.smbus_unseen.empty());

  Dump d = ReadVcd(boardsim_tools::VcdDump(m, tx, "two starts"));
  ASSERT_EQ(d.error, "");
  const auto& events = bus.Recorder().Events();
  std::map<uint64_t, uint64_t> device_at;  // the last value at each instant
  for (const auto& [time, v] : d.at) device_at[time] = v.at("smbus_device");
  EXPECT_EQ(device_at[events[starts[0]].time_ns], 3u);  // cut short
  EXPECT_EQ(device_at[events[starts[1]].time_ns], 4u);  // unfinished
}

// The translate files name every kind and every fixed location of the
// table, in GTKWave's "VALUE NAME" form.
TEST(VcdDump, TranslateFilesNameTheValues) {
  simtest::ScratchDir dir;
  auto r = simtest::RunBoardsim({"--quiet", "--vcd", "run.vcd", "--vcd-filters", "filters"}, dir.path());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string kind = simtest::ReadFile(dir.File("filters/kind.txt"));
  EXPECT_THAT(kind, ::testing::HasSubstr("01 port\n"));
  EXPECT_THAT(kind, ::testing::HasSubstr("05 marker\n"));
  std::string addr = simtest::ReadFile(dir.File("filters/addr.txt"));
  EXPECT_THAT(addr, ::testing::HasSubstr("0000000000000601 board controller data\n"));
  EXPECT_THAT(addr, ::testing::HasSubstr("00000000F80FB020 0:1F.3 SMBus host I/O base\n"));
  EXPECT_THAT(simtest::ReadFile(dir.File("filters/device.txt")), ::testing::HasSubstr("04 board-controller\n"));
  EXPECT_THAT(simtest::ReadFile(dir.File("run.vcd")), ::testing::HasSubstr("$version\n  boardsim "));
}

}  // namespace
