/*
 * Starts a program through posix_spawn with little inherited from this process. The file actions
 * and attributes are filled first, then the argument array, then the child is started; a failing
 * step throws, and SpawnSettings releases both objects on the way out. The caller receives a pid
 * that it has to wait for.
 */
#include "ui/spawn.hpp"

#include "common/errors.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cstring>
#include <system_error>

extern char** environ;

namespace tickwell::ui {

namespace {

// posix_spawn's file actions and attributes, released on every path.
struct SpawnSettings {
    SpawnSettings() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSettings() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    // A copy would destroy the same two objects a second time.
    SpawnSettings(const SpawnSettings&) = delete;
    SpawnSettings& operator=(const SpawnSettings&) = delete;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
};

// The posix_spawn functions return the error number instead of reporting it through errno, so
// their result is passed straight in.
void check(int error, const char* step) {
    if (error != 0)
        throw RuntimeError(std::string(step) + ": " + std::generic_category().message(error));
}

}  // namespace

pid_t spawn_process(const std::vector<std::string>& argv) {
    if (argv.empty()) throw RuntimeError("No program to start");
    SpawnSettings settings;
    check(
        posix_spawn_file_actions_addopen(&settings.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0),
        "posix_spawn_file_actions_addopen");
    check(posix_spawn_file_actions_addclosefrom_np(&settings.actions, STDERR_FILENO + 1),
          "posix_spawn_file_actions_addclosefrom_np");
    sigset_t no_signals;
    sigset_t all_signals;
    sigemptyset(&no_signals);
    sigfillset(&all_signals);
    // Blocked and ignored signals survive exec. Without these two settings, a signal ignored here
    // would stay ignored in the started program.
    check(posix_spawnattr_setsigmask(&settings.attributes, &no_signals),
          "posix_spawnattr_setsigmask");
    check(posix_spawnattr_setsigdefault(&settings.attributes, &all_signals),
          "posix_spawnattr_setsigdefault");
    // The mask and the default set take effect only when their flags are given.
    check(posix_spawnattr_setflags(&settings.attributes, POSIX_SPAWN_SETSIGMASK |
                                                             POSIX_SPAWN_SETSIGDEF |
                                                             POSIX_SPAWN_SETSID),
          "posix_spawnattr_setflags");

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    // The pointers lead into argv's strings, which must stay in place until posix_spawnp returns.
    // Two arguments make three pointers, the last one null to end the list.
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int error =
        posix_spawnp(&pid, args[0], &settings.actions, &settings.attributes, args.data(), environ);
    if (error != 0) {
        throw RuntimeError("Could not start " + argv[0] + ": " +
                           std::generic_category().message(error));
    }
    return pid;
}

}  // namespace tickwell::ui
