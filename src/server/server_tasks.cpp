/*
 * Runs detached coroutines and keeps a record of each until it ends, so that stop can cancel them
 * and wait. A task enters the map in spawn and leaves it in its completion handler, which then
 * finishes the outcome that spawn returned.
 */
#include "server/server_tasks.hpp"

#include "server/async_outcomes.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>

#include <utility>
#include <vector>

namespace tickwell::server {

namespace asio = boost::asio;

std::shared_ptr<SharedOutcome> ServerTasks::spawn(const asio::any_io_executor& executor,
                                                  asio::awaitable<void> task,
                                                  std::string_view name) {
    const std::uint64_t id = ++_last_id;
    auto running = std::make_shared<Task>();
    running->ended = std::make_shared<SharedOutcome>(executor);
    // Entered before the start, so that the completion handler finds the entry to erase however
    // soon the task ends.
    _running.emplace(id, running);
    asio::co_spawn(executor, std::move(task),
                   asio::bind_cancellation_slot(
                       running->cancel.slot(), [this, id, running, name](std::exception_ptr error) {
                           _running.erase(id);
                           report_task_end(name, error);
                           // Finished without the error, which has just been reported: a failed
                           // task therefore does not make stop throw.
                           running->ended->finish(nullptr);
                       }));
    return running->ended;
}

asio::awaitable<void> ServerTasks::stop() {
    while (!_running.empty()) {
        std::vector<std::shared_ptr<Task>> tasks;
        // Copied first, because ending tasks erase themselves from the map.
        for (const auto& [id, task] : _running) tasks.push_back(task);
        for (const auto& task : tasks) task->cancel.emit(asio::cancellation_type::terminal);
        for (const auto& task : tasks) co_await task->ended->outcome();
    }
}

}  // namespace tickwell::server
