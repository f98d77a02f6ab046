/*
 * Hands a file or its folder to xdg-open, or prints the file's path when that program is not
 * found. make_file_opener searches PATH once to choose between the two openers, so a program
 * installed later does not change an opener already made.
 */
#include "ui/file_opener.hpp"

#include "common/standard_error.hpp"
#include "common/text.hpp"
#include "ui/spawn.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace tickwell::ui {

void CommandOpener::reveal(const std::filesystem::path& file) {
    _launch(std::filesystem::absolute(file).parent_path());
}

void CommandOpener::open(const std::filesystem::path& file) {
    _launch(std::filesystem::absolute(file));
}

void CommandOpener::_launch(const std::filesystem::path& target) {
    // An absolute path never starts with "-", so the program cannot take it for an option.
    const pid_t child = spawn_process({_program, target.string()});
    // An ended child stays a zombie until it is waited for. The thread captures only the pid, so
    // it may outlive this opener.
    std::thread([child]() { ::waitpid(child, nullptr, 0); }).detach();
}

void MissingOpener::reveal(const std::filesystem::path& file) { _tell("show", file); }

void MissingOpener::open(const std::filesystem::path& file) { _tell("open", file); }

void MissingOpener::_tell(const char* what, const std::filesystem::path& file) const {
    const std::string path = text::escape_controls(std::filesystem::absolute(file).string());
    standard_error::print("Tickwell: cannot {} {}: {} is not installed\n", what, path, _program);
}

std::optional<std::filesystem::path> find_on_path(std::string_view name,
                                                  std::string_view search_path) {
    for (const auto folder : text::split_keep_empty(search_path, ':')) {
        // An empty PATH entry conventionally means the current directory; skipping it keeps a
        // program there from being chosen.
        if (folder.empty()) continue;
        auto candidate = std::filesystem::path(folder) / name;
        std::error_code error;
        // Folders can pass X_OK too, hence the regular-file test; its error_code form makes a
        // folder that cannot be examined count as no match instead of throwing.
        if (std::filesystem::is_regular_file(candidate, error) &&
            ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::nullopt;
}

std::shared_ptr<FileOpener> make_file_opener() {
    constexpr const char* program = "xdg-open";
    const char* search_path = std::getenv("PATH");
    if (search_path != nullptr && find_on_path(program, search_path)) {
        return std::make_shared<CommandOpener>(program);
    }
    return std::make_shared<MissingOpener>(program);
}

}  // namespace tickwell::ui
