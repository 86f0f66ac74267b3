// fvtool: firmware volumes, files and sections.
//
//   fvtool list IMAGE                      every volume, file and section (or one .ffs file)
//   fvtool ffs MODULE.inf OUT.ffs          a DXE driver's firmware file, from its
//                                          module description ([Defines], [Binaries.X64])
//   fvtool depex TRUE|FALSE|GUID[,GUID...] OUT.depex
//                                          a dependency expression, as the INF lists it
//   fvtool insert IMAGE FILE.ffs OUT       IMAGE with FILE in its DXE volume (--fast: quicker, larger)
//
// Exit status: 0 done, 1 an input that does not parse or fit, or an output
// that cannot be written (one line on stderr: "fvtool: FILE: PROBLEM"),
// 2 a usage error.
#include "hostlib/InputFile.h"
#include "hostlib/Nearest.h"
#include "hostlib/OutputFile.h"
#include "tools/fvtool/FfsBuild.h"
#include "tools/fvtool/FvList.h"
#include "tools/fvtool/FvParse.h"
#include "tools/fvtool/Inf.h"

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr int kExitBadInput = 1;
constexpr int kExitUsage = 2;
constexpr size_t kMaxInputSize = 256u << 20;
constexpr size_t kMaxInfSize = 1u << 20;

struct Failure {
  std::string file, problem;
};

// Through the project's one reader of files named by outside input.
fv::Bytes ReadInput(const std::string& path, size_t limit = kMaxInputSize) {
  std::string text, problem;
  if (!hostlib::ReadInput(path, limit, text, problem)) throw Failure{path, problem};
  return fv::Bytes(text.begin(), text.end());
}

// Whole or untouched (hostlib's writer). An OUT that exists must be a
// regular file: a firmware file has no place in a device, a pipe or a
// socket (/dev/null, say), which are left as they are.
void WriteOutput(const std::string& path, const fv::Bytes& bytes) {
  std::string problem;
  if (!hostlib::WriteOutputFile(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                                hostlib::NonRegularOutput::Refuse, problem))
    throw Failure{path, problem};
}

// Told before the work that makes an output, so a place that cannot take
// it is named with its cause at once, not after seconds of compression.
void CheckOutput(const std::string& path) {
  std::string problem;
  if (!hostlib::CheckOutputPlace(path, hostlib::NonRegularOutput::Refuse, problem))
    throw Failure{path.empty() ? "OUT" : path, problem};
}

// An image of volumes, or else one firmware file.
int List(const std::string& path) {
  const auto bytes = std::make_shared<const fv::Bytes>(ReadInput(path));
  try {
    std::fputs(fv::ListImage(fv::ParseImage(bytes), path).c_str(), stdout);
    return 0;
  } catch (const fv::FvError& e) {
    if (fv::HasVolumeSignature(*bytes)) throw Failure{path, e.what()};
    try {
      std::fputs(fv::ListFirmwareFile(fv::ParseFfsFile(*bytes), bytes->size(), path).c_str(), stdout);
      return 0;
    } catch (const fv::FvError& file_error) {
      throw Failure{path, std::string("no firmware volume, and not a firmware file: ") + file_error.what()};
    }
  }
}

// The firmware file an INF describes; its binaries are read from the
// INF's folder.
int Ffs(const std::string& inf_path, const std::string& out_path) {
  const fv::Bytes text = ReadInput(inf_path, kMaxInfSize);
  CheckOutput(out_path);
  fv::ModuleInf inf;
  try {
    inf = fv::ParseInf(std::string(text.begin(), text.end()));
  } catch (const fv::FvError& e) {
    throw Failure{inf_path, e.what()};
  }
  const std::filesystem::path folder = std::filesystem::path(inf_path).parent_path();
  const std::string pe_path = (folder / inf.pe32).string();
  const std::string depex_path = (folder / inf.dxe_depex).string();
  const fv::Bytes depex = ReadInput(depex_path);
  try {
    fv::DepexText(depex.data(), depex.size());
  } catch (const fv::FvError& e) {
    throw Failure{depex_path, std::string("not a dependency expression: ") + e.what()};
  }
  fv::Bytes file;
  try {
    file = fv::BuildModuleFile(inf, ReadInput(pe_path), depex);
  } catch (const fv::FvError& e) {
    throw Failure{pe_path, e.what()};
  }
  WriteOutput(out_path, file);
  return 0;
}

int Depex(const std::string& expression, const std::string& out_path) {
  CheckOutput(out_path);
  fv::Bytes depex;
  try {
    depex = fv::DepexFromText(expression);
  } catch (const fv::FvError& e) {
    throw Failure{out_path, e.what()};
  }
  WriteOutput(out_path, depex);
  return 0;
}

int Insert(const std::string& image_path, const std::string& ffs_path, const std::string& out_path, bool quiet,
           fv::LzmaEffort effort) {
  const fv::Bytes image = ReadInput(image_path);
  const fv::Bytes ffs = ReadInput(ffs_path);
  // The image itself, where its firmware file was meant.
  if (ffs.size() >= 2 && ffs[0] == 'M' && ffs[1] == 'Z') {
    throw Failure{ffs_path,
                  "a PE image, not a firmware file: make its firmware file first with fvtool ffs MODULE.inf OUT.ffs "
                  "(the module description names this image), then insert OUT.ffs"};
  }
  try {
    fv::ParseFfsFile(ffs);
  } catch (const fv::FvError& e) {
    throw Failure{ffs_path, std::string("not a firmware file: ") + e.what()};
  }
  CheckOutput(out_path);
  fv::InsertReport r;
  fv::Bytes out;
  try {
    out = fv::InsertFile(image, ffs, &r, fv::Limits(), effort);
  } catch (const fv::FvError& e) {
    throw Failure{image_path, e.what()};
  }
  WriteOutput(out_path, out);
  if (!quiet) {
    std::printf("%s: %s added to the DXE volume at decoded offset 0x%zX, at its offset 0x%zX%s\n", out_path.c_str(),
                ffs_path.c_str(), r.dxe_volume_offset, r.placed_at,
                r.pad_size != 0 ? fmt::format(" after a pad file of 0x{:X} bytes", r.pad_size).c_str() : "");
    std::printf("  DXE volume free space: 0x%zX bytes, was 0x%zX\n", r.dxe_free_after, r.dxe_free_before);
    std::printf("  LZMA section of the file at 0x%zX: 0x%zX bytes, was 0x%zX (0x%zX decoded)\n", r.outer_file_offset,
                r.section_size_after, r.section_size_before, r.decoded_size);
    std::printf("  main volume free space: 0x%zX bytes, was 0x%zX\n", r.main_free_after, r.main_free_before);
  }
  return 0;
}

// One line on stderr naming the command, then the way to the help.
int UsageError(const std::string& command, const std::string& message) {
  const std::string who = command.empty() ? "fvtool" : "fvtool " + command;
  std::fprintf(stderr, "%s: %s (%s --help)\n", who.c_str(), message.c_str(), who.c_str());
  return kExitUsage;
}

// "list, ffs, depex or insert", with `last` ("or", "and") before the last.
std::string Listed(const std::vector<std::string>& words, const char* last) {
  std::string text;
  for (size_t i = 0; i < words.size(); ++i)
    text += (i == 0 ? "" : i + 1 == words.size() ? std::string(" ") + last + " " : ", ") + words[i];
  return text;
}

// What a command takes, in order: "IMAGE FILE OUT".
std::string Positionals(const CLI::App* app) {
  std::string args;
  for (const CLI::Option* o : app->get_options([](const CLI::Option* o) { return o->get_positional(); }))
    args += (args.empty() ? "" : " ") + o->get_name();
  return args;
}

// CLI11's messages, said as this tool says things.
std::string Reworded(const CLI::ParseError& e, const CLI::App* app) {
  std::string what = e.what();
  if (dynamic_cast<const CLI::RequiredError*>(&e) != nullptr) {
    // The first the command requires and was not given, as the parser
    // looks for it.
    for (const CLI::Option* o : app->get_options()) {
      if (o->get_required() && o->count() == 0)
        return o->get_name() + " is missing (usage: fvtool " + app->get_name() + " " + Positionals(app) + ")";
    }
  }
  if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
    // "The following argument was not expected: --fats"
    const std::string extra = what.substr(what.rfind(": ") + 2);
    const std::string word = extra.substr(0, extra.find(' '));
    if (word.rfind('-', 0) == 0) {
      std::vector<std::string> flags;
      for (const CLI::Option* o : app->get_options()) {
        for (const std::string& n : o->get_lnames()) flags.push_back("--" + n);
      }
      const std::string nearest = hostlib::NearMiss(word.substr(0, word.find('=')), flags);
      return "unknown option " + word + (nearest.empty() ? "" : "; did you mean " + nearest + "?");
    }
    return "unexpected argument \"" + word + "\" (usage: fvtool " + app->get_name() + " " + Positionals(app) + ")";
  }
  return what;
}

}  // namespace

// What escapes here is a fault of the program itself (CLI11's set-up, memory
// running out): terminating with the exception's text is what is wanted.
// Every failure the user can cause is caught below and reported as one line
// with its exit status.
// NOLINTNEXTLINE(bugprone-exception-escape)
int main(int argc, char** argv) {
  CLI::App app{"Lists firmware images and puts a driver's firmware file into an image's DXE volume.", "fvtool"};
  app.require_subcommand(1);
  std::string image, ffs, out, inf, expression;
  bool quiet = false;
  bool fast = false;

  CLI::App* list = app.add_subcommand("list", "List every volume, file and section of a firmware image");
  list->add_option("IMAGE", image, "Firmware image")->required();

  CLI::App* build = app.add_subcommand("ffs",
                                       "Build a DXE driver's firmware file (depex, PE32, name sections) from "
                                       "its module description file");
  build->add_option("INF", inf, "The module's INF: [Defines], and [Binaries.X64] with PE32 and DXE_DEPEX")->required();
  build->add_option("OUT", out, "The firmware file to write")->required();

  CLI::App* depex = app.add_subcommand("depex", "Write a dependency expression's bytes (an INF's DXE_DEPEX binary)");
  depex->add_option("EXPRESSION", expression, "TRUE, FALSE, or GUIDs (comma-separated) that must all be installed")
      ->required();
  depex->add_option("OUT", out, "The .depex file to write")->required();

  CLI::App* insert = app.add_subcommand("insert", "Write IMAGE with FILE added to its LZMA-compressed DXE volume");
  insert->add_option("IMAGE", image, "Firmware image")->required();
  insert->add_option("FILE", ffs, "Firmware file (.ffs)")->required();
  insert->add_option("OUT", out, "New image, the same size as IMAGE")->required();
  insert->add_flag("--quiet", quiet, "Print nothing on success");
  insert->add_flag("--fast", fast,
                   "Compress the DXE volume about twice as fast, a tenth larger (images a build remakes)");

  // The command line in fvtool's own words: the command first, then what
  // that command was given wrong, with the nearest name to a misspelt one.
  std::vector<std::string> commands;
  for (const CLI::App* command : app.get_subcommands({})) commands.push_back(command->get_name());
  const std::string name_a_command = "name a command: " + Listed(commands, "or");
  const std::string first = argc > 1 ? argv[1] : "";
  if (first.empty()) return UsageError("", name_a_command);
  if (first[0] != '-' && std::find(commands.begin(), commands.end(), first) == commands.end()) {
    const std::string nearest = hostlib::NearMiss(first, commands);
    return UsageError("", "unknown command \"" + first + "\"" +
                              (nearest.empty() ? "; the commands are " + Listed(commands, "and")
                                               : "; did you mean " + nearest + "?"));
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    if (first[0] == '-') return UsageError("", "unknown option " + first + "; " + name_a_command);
    return UsageError(first, Reworded(e, app.get_subcommand(first)));
  }
  try {
    if (list->parsed()) return List(image);
    if (build->parsed()) return Ffs(inf, out);
    if (depex->parsed()) return Depex(expression, out);
    return Insert(image, ffs, out, quiet, fast ? fv::LzmaEffort::Fast : fv::LzmaEffort::Smallest);
  } catch (const Failure& f) {
    std::fprintf(stderr, "fvtool: %s: %s\n", f.file.c_str(), f.problem.c_str());
    return kExitBadInput;
  }
}
