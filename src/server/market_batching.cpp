#include "server/tickwell_server.hpp"

#include "common/event_loop.hpp"
#include "server/async_outcomes.hpp"
#include "server/messages.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <mutex>
#include <utility>
#include <vector>

// Market updates: each one is handed from the provider's thread to the server loop, merged
// per symbol into the pending updates, and sent by the loop's one flush worker as a single
// batch message to every client, at most once per interval.
namespace tickwell::server {

namespace asio = boost::asio;

// The flush worker of one server loop. It holds no I/O object of that loop, so it may
// outlive the loop: a worker whose loop has stopped never resumes and counts as ended.
struct TickwellServer::FlushWorker {
    std::weak_ptr<EventLoop> loop;
    asio::cancellation_signal cancel;
    bool finished = false;
    // close() calls on the same loop that wait for the end.
    std::vector<asio::steady_timer*> waiters;
};

// Updates handed from the provider's thread to one server loop. They are merged in the order
// they were handed over by one step, posted when the first of them arrives, instead of one
// step each; the merged records go back to the provider's thread and are freed there, where
// they were made.
struct TickwellServer::TickHandoff {
    using Ticks = std::vector<std::pair<std::string, Json>>;
    std::mutex mutex;
    std::weak_ptr<EventLoop> loop;  // the loop the queued updates are for
    Ticks queued;
    bool merge_posted = false;
    Ticks spent;
};

std::shared_ptr<TickwellServer::TickHandoff> TickwellServer::_make_tick_handoff() {
    return std::make_shared<TickHandoff>();
}

namespace {

// Stores every field of `update` in `pending`, replacing a value of the same name and
// appending a new name; `update` keeps the values it replaced.
void merge_fields(Json::object_t& pending, Json::object_t& update) {
    std::size_t position = 0;
    for (auto& [key, value] : update) json::field_slot(pending, position++, key).swap(value);
}

}  // namespace

void TickwellServer::_on_tick(const std::string& symbol, Json fields) {
    _schedule_market_tick(symbol, std::move(fields));
}

void TickwellServer::_schedule_market_tick(const std::string& symbol, Json fields) {
    const std::shared_ptr<EventLoop> loop = _recorded_loop();
    if (!loop || loop->closed()) return;
    TickHandoff& handoff = *_tick_handoff;
    TickHandoff::Ticks spent;  // freed on this thread, after the lock
    bool post = false;
    {
        const std::lock_guard lock(handoff.mutex);
        if (handoff.loop.lock() != loop) {
            // Updates queued for an earlier loop went with it.
            handoff.loop = loop;
            spent.swap(handoff.queued);
            handoff.merge_posted = false;
        }
        // `fields` is this call's own copy of the provider's record.
        handoff.queued.emplace_back(symbol, std::move(fields));
        post = !std::exchange(handoff.merge_posted, true);
        if (spent.empty()) spent.swap(handoff.spent);
    }
    if (post && !loop->try_post([this, at = loop.get()] { _merge_handed_off_ticks(at); })) {
        // The loop has stopped meanwhile: the update is dropped.
        const std::lock_guard lock(handoff.mutex);
        if (handoff.loop.lock() == loop) {
            handoff.queued.clear();
            handoff.merge_posted = false;
        }
    }
}

void TickwellServer::_merge_handed_off_ticks(const EventLoop* at) {
    TickHandoff& handoff = *_tick_handoff;
    TickHandoff::Ticks ticks;
    {
        const std::lock_guard lock(handoff.mutex);
        if (handoff.loop.lock().get() != at) return;
        ticks.swap(handoff.queued);
        handoff.merge_posted = false;
    }
    for (auto& [symbol, fields] : ticks) _enqueue_market_tick_on_loop(symbol, fields);
    const std::lock_guard lock(handoff.mutex);
    if (handoff.spent.empty()) {
        handoff.spent = std::move(ticks);
    } else {
        std::move(ticks.begin(), ticks.end(), std::back_inserter(handoff.spent));
    }
}

void TickwellServer::_enqueue_market_tick_on_loop(const std::string& symbol, Json& fields) {
    auto [entry, is_new] = _pending_market_updates.try_emplace(symbol, Json());
    Json& pending = entry->second;
    if (is_new && fields.is_object()) {
        pending = std::move(fields);
    } else {
        if (!pending.is_object()) pending = Json::object();
        if (fields.is_object())
            merge_fields(pending.get_ref<Json::object_t&>(), fields.get_ref<Json::object_t&>());
    }
    _pending_count = _pending_market_updates.size();
    if (!_flush_worker_runs()) _start_flush_worker();
}

bool TickwellServer::_flush_worker_runs() const {
    if (!_market_flush_task || _market_flush_task->finished) return false;
    const std::shared_ptr<EventLoop> loop = _market_flush_task->loop.lock();
    return loop && !loop->closed();
}

void TickwellServer::_start_flush_worker() {
    const std::shared_ptr<EventLoop> loop = EventLoop::current();
    auto worker = std::make_shared<FlushWorker>();
    worker->loop = loop;
    _market_flush_task = worker;
    asio::co_spawn(loop->executor(), _market_flush_worker(),
                   asio::bind_cancellation_slot(worker->cancel.slot(),
                                                [this, worker](std::exception_ptr error) {
                                                    _flush_worker_ended(worker, error);
                                                }));
}

asio::awaitable<void> TickwellServer::_market_flush_worker() {
    const std::chrono::milliseconds interval(market_batch_min_interval_ms);
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    if (interval.count() > 0) {
        timer.expires_after(interval);
        co_await timer.async_wait(asio::use_awaitable);
    }
    while (!_pending_market_updates.empty()) {
        const OrderedMap<std::string, Json> batch =
            std::exchange(_pending_market_updates, OrderedMap<std::string, Json>());
        _pending_count = 0;
        // Encoded once; every client's sender is handed the same buffer.
        _broadcast(std::make_shared<const std::string>(protocol::market_batch_message(batch)));
        if (interval.count() <= 0) {
            co_await asio::post(executor, asio::use_awaitable);
            continue;
        }
        if (_pending_market_updates.empty()) break;
        timer.expires_after(interval);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

void TickwellServer::_flush_worker_ended(const std::shared_ptr<FlushWorker>& worker,
                                         const std::exception_ptr& error) {
    worker->finished = true;
    if (_market_flush_task == worker) _market_flush_task.reset();
    for (asio::steady_timer* waiter : worker->waiters) waiter->cancel();
    report_task_end("market flush worker", error);
}

asio::awaitable<void> TickwellServer::close() {
    co_await _stop_flush_worker();
    co_await _tasks.stop();
}

asio::awaitable<void> TickwellServer::_stop_flush_worker() {
    const std::shared_ptr<FlushWorker> worker = _market_flush_task;
    if (!worker || !_flush_worker_runs()) co_return;
    asio::steady_timer ended(co_await asio::this_coro::executor,
                             asio::steady_timer::time_point::max());
    worker->waiters.push_back(&ended);
    worker->cancel.emit(asio::cancellation_type::terminal);
    if (!worker->finished) {
        boost::system::error_code woken;
        co_await ended.async_wait(asio::redirect_error(asio::use_awaitable, woken));
    }
    std::erase(worker->waiters, &ended);
}

}  // namespace tickwell::server
