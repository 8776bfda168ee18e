#pragma once
// Where the programs find the files they load at run time: the PDF module, the
// reader helper and the brand profiles. They come only from the program's own
// run-time folder, never from the current directory or a search path, so that
// starting a program from a folder of downloaded files cannot make it load
// code or texts from there.
//
// The run-time folder is, for a program installed as PREFIX/bin/PROGRAM,
// PREFIX/lib/tarnwick-documents; for a program run where it was built, the
// folder the program itself is in. Thread-safe; resolved once per process.

#include <filesystem>
#include <optional>
#include <string_view>

namespace tarnwick::core {

// The path of the run-time file `name` (a file or folder name, such as
// "tarnwick-pdf.so"), whether or not it exists; nullopt when the program's
// own location cannot be told (then nothing may be loaded at all).
std::optional<std::filesystem::path> runtime_file(std::string_view name);

namespace runtime_files_internal {

// The run-time folder of a program whose executable lies in `program_dir`.
std::filesystem::path runtime_dir_for(const std::filesystem::path& program_dir);

}  // namespace runtime_files_internal

}  // namespace tarnwick::core
