#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tickwell::ui {

// Shows files to the user with the desktop's own programs. Neither call waits for them.
class FileOpener {
public:
    virtual ~FileOpener() = default;
    // Shows the folder that holds `file`.
    virtual void reveal(const std::filesystem::path& file) = 0;
    // Opens `file` in the program the desktop uses for it.
    virtual void open(const std::filesystem::path& file) = 0;
};

// An opener that works through the desktop's program `program`.
class ProgramOpener : public FileOpener {
public:
    explicit ProgramOpener(std::string program) : _program(std::move(program)) {}

protected:
    const std::string _program;
};

// Opens with one program that takes a file or folder as its one argument (xdg-open), started
// without a shell and reaped when it ends. Throws RuntimeError when it cannot be started.
class CommandOpener final : public ProgramOpener {
public:
    using ProgramOpener::ProgramOpener;
    void reveal(const std::filesystem::path& file) override;
    void open(const std::filesystem::path& file) override;

private:
    void _launch(const std::filesystem::path& target);
};

// For a machine without the desktop opener `program`: says so on standard error, with the
// file's path, so that the person at the terminal can open the file.
class MissingOpener final : public ProgramOpener {
public:
    using ProgramOpener::ProgramOpener;
    void reveal(const std::filesystem::path& file) override;
    void open(const std::filesystem::path& file) override;

private:
    void _tell(const char* what, const std::filesystem::path& file) const;
};

// The executable file `name` in the first folder of `search_path` (a PATH value) that has one.
std::optional<std::filesystem::path> find_on_path(std::string_view name,
                                                  std::string_view search_path);

// xdg-open when it is on PATH, otherwise the opener that tells where the file is.
std::shared_ptr<FileOpener> make_file_opener();

}  // namespace tickwell::ui
