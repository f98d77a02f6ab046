#include "server/key_releases.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace tickwell::server {

namespace asio = boost::asio;

KeyReleases::Release::Release(const asio::any_io_executor& executor)
    : ended(executor, asio::steady_timer::time_point::max()) {}

asio::awaitable<void> KeyReleases::_wait(const Key& key) {
    for (auto found = _under_way.find(key); found != _under_way.end();
         found = _under_way.find(key)) {
        const std::shared_ptr<Release> release = found->second;
        boost::system::error_code ignored;
        co_await release->ended.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        // Only the caller's own cancellation wakes it before the release has ended.
        if (!release->over) throw boost::system::system_error(asio::error::operation_aborted);
    }
}

asio::awaitable<KeyReleases::Turn> KeyReleases::begin(Kind kind, std::string key) {
    Key named{kind, std::move(key)};
    co_await _wait(named);
    auto release = std::make_shared<Release>(co_await asio::this_coro::executor);
    _under_way.emplace(named, release);
    co_return Turn(this, std::move(named), std::move(release));
}

asio::awaitable<void> KeyReleases::wait_until_none(Kind kind, std::string key) {
    co_await _wait(Key{kind, std::move(key)});
}

void KeyReleases::_end(const Key& key, const std::shared_ptr<Release>& release) {
    const auto found = _under_way.find(key);
    if (found != _under_way.end() && found->second == release) _under_way.erase(found);
    release->over = true;
    release->ended.cancel();
}

}  // namespace tickwell::server
