/*
 * Runs each scenario of a folder on its own simulated machine and builds one text table from the
 * results. The folder is listed and sorted first, then each file is loaded, booted and boiled down
 * to a row; given an image runner, the same scenario boots again on a second machine and the two
 * results are compared. A bad scenario costs only its own row, while a folder that cannot be
 * listed ends the batch before any run.
 */
#include "tools/boardsim/Batch.h"

#include "emu/ImageRunner.h"
#include "hostlib/EscapedName.h"
#include "sim/Sim.h"
#include "sim/StateJson.h"
#include "tools/boardsim/Decode.h"
#include "tools/boardsim/Summary.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <vector>

namespace boardsim_tools {

namespace fs = std::filesystem;

namespace {

constexpr size_t kNameWidth = 24;  // the product name, as published, escapes and all

// "3.223": every time in the table in ms, to the µs.
std::string Ms(uint64_t ns) { return fmt::format("{:.3f}", static_cast<double>(ns) / 1e6); }

// The width counts the dots and must be at least 3, or the subtraction wraps. At width 24, a
// 30-byte text keeps its first 21 bytes and gains "...".
std::string Cut(const std::string& text, size_t width) {
  return text.size() <= width ? text : text.substr(0, width - 3) + "...";
}

struct Row {
  std::string variant, smbus, load, legacy, commands, mask, reset, image, name;
};

std::string Format(const Row& r, size_t file_width, const std::string& file, bool image) {
  std::string line = fmt::format("{:<{}}  {:<7}  {:<10}  {:>9}  {:>9}  {:<23}  {:<4}  {:<14}  ", file, file_width,
                                 r.variant, r.smbus, r.load, r.legacy, r.commands, r.mask, r.reset);
  if (image) line += fmt::format("{:<22}  ", Cut(r.image, 22));
  // The name comes last and unpadded, so when it is empty the padding of the column before it is
  // trimmed below.
  line += Cut(r.name, kNameWidth);
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line + "\n";
}

// Where the image's run parts from the host build's, in a few words.
std::string Agreement(const boardsim::RunResult& host, const emu::ImageBoot& boot) {
  // A fault is told first: comparing the traces could otherwise report it as a mere difference.
  if (boot.fault) return fmt::format("FAULT after line {}", boot.fault->trace_events);
  const auto& a = host.trace;
  const auto& b = boot.result.trace;
  size_t line = 0;
  while (line < a.size() && line < b.size() && a[line] == b[line]) ++line;
  if (line < a.size() || line < b.size()) return fmt::format("DIFFERS: trace line {}", line + 1);
  const auto sa = boardsim::StateJson(host), sb = boardsim::StateJson(boot.result);
  for (auto it = sa.begin(); it != sa.end(); ++it)
    if (!sb.contains(it.key()) || sb[it.key()] != it.value()) return "DIFFERS: state " + it.key();
  return "agrees";
}

}  // namespace

BatchReport Batch(const std::string& dir, emu::ImageRunner* image) {
  BatchReport report;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    report.error = "not a folder";
    return report;
  }
  std::vector<fs::path> files;
  // A failed step sets ec, which ends the loop; the check below then drops the partial list.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".json") files.push_back(it->path());
  if (ec) {
    report.error = ec.message();
    return report;
  }
  // Directory iteration has no specified order, so sorting keeps the table the same from run to
  // run.
  std::sort(files.begin(), files.end());
  // The header word "scenario" is 8 characters long, so the column is never narrower.
  size_t file_width = 8;
  // A name is printed with its control bytes escaped, and padded as printed.
  for (const auto& f : files) file_width = std::max(file_width, hostlib::EscapedName(f.filename().string()).size());
  std::string& t = report.table;
  t += Format({"variant", "smbus", "load ms", "legacy ms", "commands", "mask", "reset", "image", "product name"},
              file_width, "scenario", image != nullptr);
  for (const auto& f : files) {
    const std::string file = hostlib::EscapedName(f.filename().string());
    boardsim::Scenario s;
    try {
      s = boardsim::LoadScenarioFile(f.string());
    } catch (const boardsim::ScenarioError& e) {
      t += fmt::format("{:<{}}  INVALID: {}: {}\n", file, file_width, e.key(), e.problem());
      report.any_failed = true;
      continue;
    }
    boardsim::Machine machine(s);
    machine.tracing = true;
    boardsim::RunResult r = boardsim::RunBootOn(machine, s);
    BatchFacts facts = Facts(r, DecodeMachine(machine));
    Row row{facts.variant,  facts.smbus, Ms(r.load_ns), r.legacy_boot_ran ? Ms(r.legacy_boot_ns) : "-",
            facts.commands, facts.mask,  facts.reset,   "",
            facts.texts};
    if (image) {
      // A second machine from the same scenario, so nothing the host run changed reaches the
      // image's run.
      boardsim::Machine on_image(s);
      on_image.tracing = true;
      emu::ImageBoot boot = image->Boot(on_image, s);
      row.image = Agreement(r, boot);
      report.any_failed |= row.image != "agrees";
    }
    t += Format(row, file_width, file, image != nullptr);
  }
  // An empty folder is not a failure: the header and this note are printed and the status is 0.
  if (files.empty()) t += "(no *.json file in this folder)\n";
  return report;
}

int RunBatch(const std::string& dir, emu::ImageRunner* image) {
  BatchReport report = Batch(dir, image);
  if (!report.error.empty()) {
    std::fprintf(stderr, "boardsim: batch %s: %s\n", hostlib::EscapedName(dir).c_str(), report.error.c_str());
    return 2;
  }
  std::fputs(report.table.c_str(), stdout);
  return report.any_failed ? 1 : 0;
}

}  // namespace boardsim_tools
