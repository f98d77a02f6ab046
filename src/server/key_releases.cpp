/*
 * Keeps a queue of shared outcomes per kind and key. Entering appends one, a turn waits for those
 * ahead of it, and ending a turn takes its outcome out and then finishes it, which wakes the
 * waiters to look again.
 */
#include "server/key_releases.hpp"

namespace tickwell::server {

namespace asio = boost::asio;

KeyReleases::Turn KeyReleases::enter(Kind kind, std::string key,
                                     const asio::any_io_executor& executor) {
    Key named{kind, std::move(key)};
    auto release = std::make_shared<SharedOutcome>(executor);
    _under_way[named].push_back(release);
    return Turn(this, std::move(named), std::move(release));
}

asio::awaitable<void> KeyReleases::Turn::ready() const {
    for (;;) {
        // Looked up afresh after each wait, since the queue has changed by then.
        const auto found = _owner->_under_way.find(_key);
        // The queue holds this release until its turn is destroyed.
        const std::shared_ptr<SharedOutcome> earliest = found->second.front();
        if (earliest == _release) co_return;
        co_await earliest->outcome();
    }
}

asio::awaitable<void> KeyReleases::wait_until_none(Kind kind, std::string key) {
    const Key named{kind, std::move(key)};
    for (auto found = _under_way.find(named); found != _under_way.end();
         found = _under_way.find(named)) {
        // Releases may enter during the wait: after waiting for B in A, B, the next lookup may
        // find C.
        const std::shared_ptr<SharedOutcome> latest = found->second.back();
        co_await latest->outcome();
    }
}

void KeyReleases::_end(const Key& key, const std::shared_ptr<SharedOutcome>& release) {
    if (const auto found = _under_way.find(key); found != _under_way.end()) {
        // Removed before finishing, so that a woken waiter no longer finds it. It need not be the
        // front one.
        found->second.remove(release);
        if (found->second.empty()) _under_way.erase(found);
    }
    release->finish(nullptr);
}

}  // namespace tickwell::server
