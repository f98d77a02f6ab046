/*
 * Plays a market-data and account provider for tests: operations succeed, fail or wait as
 * scripted, while the calls and the registrations they leave are recorded. An operation such as
 * subscribe() packs its arguments into a Call and hands it to perform(), which runs take_effect()
 * on the caller's loop or, when bridged, on a loop thread the fake starts itself. take_effect()
 * looks up the outcome, logs the call, records its registration, and then waits, throws or
 * returns. In the other direction, the fire_ methods invoke the provider's callbacks on the fake's
 * own thread and return once the callback has. Test threads and loops share the state under one
 * mutex, which is not held while a callback runs or a coroutine is suspended.
 */
#include "support/fake_provider.hpp"

#include "common/errors.hpp"
#include "common/text.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <future>

namespace tickwell::testing {

namespace asio = boost::asio;

// One line per call, for comparing in tests: subscribe_position for account A1 without a symbol
// gives "subscribe_position A1 -", and subscribe for SPY with two fields gives "subscribe SPY
// [bid,ask]". A field list that is present but empty still prints "[]", so it differs from no
// list.
std::string FakeProvider::Call::describe() const {
    std::string out = op_name(op);
    for (const auto& arg : args) {
        out += ' ';
        out += arg ? *arg : "-";
    }
    if (fields) {
        out += " [";
        for (std::size_t i = 0; i < fields->size(); ++i) {
            if (i > 0) out += ',';
            out += (*fields)[i];
        }
        out += ']';
    }
    return out;
}

FakeProvider::FakeProvider() : FakeProvider(Settings{}) {}

FakeProvider::FakeProvider(Settings settings) : settings_(std::move(settings)) {}

// The waiters leave the list under the lock before they are resumed, so a cancellation that comes
// at the same moment finds no entry and does not resume a caller a second time.
FakeProvider::~FakeProvider() {
    std::vector<Waiter> waiters;
    {
        std::lock_guard lock(mutex_);
        waiters.swap(waiters_);
    }
    for (auto& waiter : waiters) waiter.resume(Outcome::error("FakeProvider destroyed"));
    // The thread exists only if something asked for own_loop().
    if (thread_loop_) thread_loop_->close();
}

const char* FakeProvider::op_name(Op op) {
    switch (op) {
        case Op::connect:
            return "connect";
        case Op::disconnect:
            return "disconnect";
        case Op::subscribe:
            return "subscribe";
        case Op::unsubscribe:
            return "unsubscribe";
        case Op::subscribe_account:
            return "subscribe_account";
        case Op::unsubscribe_account:
            return "unsubscribe_account";
        case Op::subscribe_pnl:
            return "subscribe_pnl";
        case Op::unsubscribe_pnl:
            return "unsubscribe_pnl";
        case Op::subscribe_position:
            return "subscribe_position";
        case Op::unsubscribe_position:
            return "unsubscribe_position";
    }
    return "?";
}

// An outcome stays in force until it is replaced; it is not used up by a call. A call that already
// waits keeps waiting, since it looked up its outcome when it arrived: release() lets it go on.
void FakeProvider::set_outcome(Op op, Outcome outcome, std::optional<std::string> argument) {
    std::lock_guard lock(mutex_);
    if (argument) {
        argument_outcomes_[{op, *argument}] = std::move(outcome);
    } else {
        outcomes_[op] = std::move(outcome);
    }
}

// Ends the waits of this operation that are queued now and returns how many there were. Later
// calls still meet the scripted outcome, so they wait again unless set_outcome() changed it. A
// `then` of kind wait does not queue the caller again; take_effect() lets it pass as a success.
std::size_t FakeProvider::release(Op op, Outcome then) {
    std::vector<Waiter> released;
    {
        std::lock_guard lock(mutex_);
        std::vector<Waiter> kept;
        for (auto& waiter : waiters_) {
            (waiter.op == op ? released : kept).push_back(std::move(waiter));
        }
        waiters_.swap(kept);
    }
    for (auto& waiter : released) waiter.resume(then);
    return released.size();
}

// A call counts once it is queued in wait_for_release(), until a release or a cancellation takes
// it out, so a test can poll this before it calls release().
std::size_t FakeProvider::waiting(Op op) const {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const auto& waiter : waiters_) count += waiter.op == op ? 1 : 0;
    return count;
}

// Registrations are filed under the subscribe operation, so asking for an unsubscribe operation
// gives an empty set. The names are in the form text::unicode_key() gives them, not as the caller
// spelled them.
std::set<std::string> FakeProvider::kept(Op op) const {
    std::lock_guard lock(mutex_);
    const auto it = kept_.find(op);
    return it == kept_.end() ? std::set<std::string>{} : it->second;
}

// The key is looked up as given, so it must already be in the text::unicode_key() form; the fields
// come back in ASCII lower case. An empty set does not mean the account is gone: it may be kept
// without named fields.
std::set<std::string> FakeProvider::kept_fields(const std::string& account_key) const {
    std::lock_guard lock(mutex_);
    const auto it = kept_fields_.find(account_key);
    return it == kept_fields_.end() ? std::set<std::string>{} : it->second;
}

// Turns on random gaps of up to `most` steps in give_way(); 0 turns them off. The seed fixes the
// sequence of draws, while which call gets which draw depends on the order in which calls reach
// give_way().
void FakeProvider::set_yields(unsigned seed, unsigned most) {
    std::lock_guard lock(mutex_);
    yields_.seed(seed);
    most_yields_ = most;
}

// Operations that have begun in perform() and not yet ended, those that wait included.
std::size_t FakeProvider::in_flight() const {
    std::lock_guard lock(mutex_);
    return in_flight_;
}

std::vector<FakeProvider::Call> FakeProvider::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<std::string> FakeProvider::call_descriptions() const {
    std::vector<std::string> out;
    // calls() returns a copy, so the lock is free again while the lines are built.
    for (const auto& call : calls()) out.push_back(call.describe());
    return out;
}

void FakeProvider::clear_calls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
}

// Changes only what is_connected() answers; no callback runs. fire_connected() and
// fire_disconnected() do both.
void FakeProvider::set_connected(bool connected) {
    std::lock_guard lock(mutex_);
    connected_ = connected;
}

namespace {

// No value means forget the key, after which the matching getter answers nullopt. The caller holds
// the mutex.
template <class Map, class Key>
void set_or_erase(Map& map, const Key& key, std::optional<Json> value) {
    if (value) {
        map[key] = std::move(*value);
    } else {
        map.erase(key);
    }
}

// Returns a copy, which stays valid after the caller has let go of the mutex.
template <class Map, class Key>
std::optional<Json> lookup(const Map& map, const Key& key) {
    auto it = map.find(key);
    if (it == map.end()) return std::nullopt;
    return it->second;
}

}  // namespace

void FakeProvider::set_snapshot(const std::string& symbol, std::optional<Json> snapshot) {
    std::lock_guard lock(mutex_);
    set_or_erase(snapshots_, symbol, std::move(snapshot));
}

void FakeProvider::set_account_snapshot(const std::string& account, std::optional<Json> snapshot) {
    std::lock_guard lock(mutex_);
    set_or_erase(account_snapshots_, account, std::move(snapshot));
}

void FakeProvider::set_pnl_snapshot(const std::string& account, std::optional<Json> snapshot) {
    std::lock_guard lock(mutex_);
    set_or_erase(pnl_snapshots_, account, std::move(snapshot));
}

void FakeProvider::set_position_snapshot(const std::string& account, const std::string& symbol,
                                         std::optional<Json> snapshot) {
    std::lock_guard lock(mutex_);
    set_or_erase(position_snapshots_, std::make_pair(account, symbol), std::move(snapshot));
}

// This list is what subscribed_symbols() answers; it is not derived from the registrations that
// subscribe() leaves in kept_.
void FakeProvider::set_subscribed_symbols(std::vector<std::string> symbols) {
    std::lock_guard lock(mutex_);
    subscribed_symbols_ = std::move(symbols);
}

void FakeProvider::set_subscribed_accounts(std::vector<std::string> accounts) {
    std::lock_guard lock(mutex_);
    subscribed_accounts_ = std::move(accounts);
}

void FakeProvider::set_diagnostics(Json diagnostics) {
    std::lock_guard lock(mutex_);
    diagnostics_ = std::move(diagnostics);
}

// While a text is set, get_diagnostics() throws it; nullopt brings back the stored diagnostics.
void FakeProvider::set_diagnostics_error(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    diagnostics_error_ = std::move(text);
}

// Starts the thread on first use. The check and the start share one lock, so callers that come at
// once get the same loop.
std::shared_ptr<EventLoop> FakeProvider::own_loop() {
    std::lock_guard lock(mutex_);
    if (!thread_loop_) thread_loop_ = EventLoop::start_thread("fake-broker");
    return thread_loop_;
}

void FakeProvider::set_bridged(bool bridged) {
    std::lock_guard lock(mutex_);
    bridged_ = bridged;
}

// Blocks the fake's thread until the returned function is called, which may happen once: a second
// call throws, as the promise is already set. Meanwhile bridged operations cannot proceed, and a
// fire_ method called from the test thread would not return.
std::function<void()> FakeProvider::hold_own_loop() {
    auto open = std::make_shared<std::promise<void>>();
    auto held = std::make_shared<std::promise<void>>();
    own_loop()->post([until = open->get_future().share(), held] {
        held->set_value();
        until.wait();
    });
    // Without this wait the caller could go on while the thread is still free and running earlier
    // work.
    held->get_future().wait();
    return [open] { open->set_value(); };
}

// Runs `fn` on the fake's thread and waits for it, so that when a fire_ method returns, the
// callback's direct effects are there to check.
void FakeProvider::on_fake_thread(std::function<void()> fn) {
    const std::shared_ptr<EventLoop> loop = own_loop();
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    loop->post([fn = std::move(fn), done]() {
        try {
            fn();
            done->set_value();
        } catch (...) {
            // Carries the exception over to finished.get(), so a throwing callback fails in the
            // test that fired it and not on the loop's thread.
            done->set_exception(std::current_exception());
        }
    });
    finished.get();
}

void FakeProvider::fire_tick(const std::string& symbol, Json fields) {
    on_fake_thread([this, symbol, fields = std::move(fields)]() mutable {
        on_tick(symbol, std::move(fields));
    });
}

void FakeProvider::fire_connected() {
    // Set before the callback, so that a handler which asks is_connected() sees the new state.
    set_connected(true);
    on_fake_thread([this]() { on_connected(); });
}

void FakeProvider::fire_disconnected() {
    set_connected(false);
    on_fake_thread([this]() { on_disconnected(); });
}

void FakeProvider::fire_account(const std::string& account, Json fields) {
    on_fake_thread([this, account, fields = std::move(fields)]() mutable {
        on_account(account, std::move(fields));
    });
}

void FakeProvider::fire_position(const std::string& account, const std::string& symbol,
                                 Json fields) {
    on_fake_thread([this, account, symbol, fields = std::move(fields)]() mutable {
        on_position(account, symbol, std::move(fields));
    });
}

void FakeProvider::fire_pnl(const std::string& account, Json fields) {
    on_fake_thread([this, account, fields = std::move(fields)]() mutable {
        on_pnl_subscription(account, std::move(fields));
    });
}

// Only reports the refusal: the registration stays in kept(), and the outcomes of later calls do
// not change.
void FakeProvider::fire_subscription_refused(providers::RefusedKind kind, const std::string& name,
                                             const std::string& message) {
    on_fake_thread([this, kind, name, message]() {
        on_subscription_refused(kind, name, std::make_exception_ptr(InvalidArgumentError(message)));
    });
}

// The outcome set for the first argument wins over the one for the whole operation; with neither,
// the call succeeds. With subscribe set to error and subscribe for SPY set to wait, SPY waits and
// QQQ fails. For positions the first argument is the account; the symbol plays no part.
FakeProvider::Outcome FakeProvider::outcome_for(const Call& call) const {
    std::lock_guard lock(mutex_);
    if (!call.args.empty() && call.args.front()) {
        auto it = argument_outcomes_.find({call.op, *call.args.front()});
        if (it != argument_outcomes_.end()) return it->second;
    }
    auto it = outcomes_.find(call.op);
    return it == outcomes_.end() ? Outcome::succeed() : it->second;
}

asio::awaitable<FakeProvider::Outcome> FakeProvider::wait_for_release(Op op) {
    // Suspends the caller and leaves a Waiter behind that can resume it. Release, cancellation and
    // the destructor each take the waiter out of the list under the mutex before resuming, and
    // whoever takes it out is the one to resume it, so the handler runs once.
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Outcome)>(
        [this, op](auto handler) {
            // Read before the handler is moved away on the next line. The handler then sits behind
            // a shared_ptr because it can only be moved, while std::function needs something it
            // can copy.
            auto slot = asio::get_associated_cancellation_slot(handler);
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            // The caller's loop, held until the post that resumes the caller has returned: a
            // short-lived loop may end as soon as its caller has resumed.
            auto loop = EventLoop::current();
            std::uint64_t id = 0;
            {
                std::lock_guard lock(mutex_);
                id = ++last_waiter_;
                waiters_.push_back({id, op, [shared, loop, slot](Outcome outcome) mutable {
                                        // Posted, not called: a release comes from another thread,
                                        // and a cancellation is still running inside the slot that
                                        // the posted function clears. The post also cannot
                                        // overtake the slot.assign() below, as the caller's loop
                                        // is busy with this function until it returns.
                                        asio::post(loop->executor(),
                                                   [shared, slot, outcome]() mutable {
                                                       // Drops the cancellation handler before the caller
                                                       // goes on, and on the caller's loop, because a
                                                       // cancellation slot must not be used from two
                                                       // threads at once.
                                                       if (slot.is_connected()) slot.clear();
                                                       (*shared)(std::move(outcome));
                                                   });
                                    }});
            }
            // Runs on the caller's loop: the waiter leaves, and the caller resumes cancelled.
            if (slot.is_connected()) {
                slot.assign([this, id](asio::cancellation_type) {
                    std::function<void(Outcome)> resume;
                    {
                        std::lock_guard lock(mutex_);
                        const auto it = std::find_if(waiters_.begin(), waiters_.end(),
                                                     [id](const Waiter& w) { return w.id == id; });
                        // A release was first and its post is on the way; resuming here too would
                        // call the handler twice.
                        if (it == waiters_.end()) return;
                        resume = std::move(it->resume);
                        waiters_.erase(it);
                    }
                    resume(Outcome{Outcome::Kind::cancelled, {}});
                });
            }
        },
        asio::use_awaitable);
}

namespace {

// The subscribe operation whose registrations an operation adds to or drops.
std::optional<std::pair<FakeProvider::Op, bool>> registration_of(FakeProvider::Op op) {
    using Op = FakeProvider::Op;
    // The flag tells adding from dropping: subscribe_pnl gives {subscribe_pnl, true} and
    // unsubscribe_pnl {subscribe_pnl, false}, so both act on the same set in kept_. Connecting and
    // disconnecting register nothing.
    switch (op) {
        case Op::subscribe:
        case Op::subscribe_account:
        case Op::subscribe_pnl:
        case Op::subscribe_position:
            return std::make_pair(op, true);
        case Op::unsubscribe:
            return std::make_pair(Op::subscribe, false);
        case Op::unsubscribe_account:
            return std::make_pair(Op::subscribe_account, false);
        case Op::unsubscribe_pnl:
            return std::make_pair(Op::subscribe_pnl, false);
        case Op::unsubscribe_position:
            return std::make_pair(Op::subscribe_position, false);
        case Op::connect:
        case Op::disconnect:
            break;
    }
    return std::nullopt;
}

}  // namespace

// Keeps sets, not counts: one unsubscribe undoes any number of equal subscribes. Only the first
// argument makes the key, so a position registration stands for its account whatever the symbol.
// Example for one account: subscribing with Cash and Equity keeps {cash, equity}; unsubscribing
// with CASH leaves {equity}; unsubscribing without a field list drops the account and the rest.
void FakeProvider::record_registration(const Call& call) {
    const auto registration = registration_of(call.op);
    if (!registration || call.args.empty() || !call.args.front()) return;
    std::string key = text::unicode_key(*call.args.front());
    const bool accounts = registration->first == Op::subscribe_account;
    std::lock_guard lock(mutex_);
    auto& keys = kept_[registration->first];
    if (registration->second) {
        keys.insert(key);
        if (accounts && call.fields) {
            for (const auto& field : *call.fields)
                kept_fields_[key].insert(text::to_lower_ascii(field));
        }
    } else if (accounts && call.fields) {
        // Only these requested fields go; the account stays.
        auto held = kept_fields_.find(key);
        if (held == kept_fields_.end()) return;
        for (const auto& field : *call.fields) held->second.erase(text::to_lower_ascii(field));
        // No empty set stays behind; the account itself remains in kept_ even when its last named
        // field goes.
        if (held->second.empty()) kept_fields_.erase(held);
    } else {
        keys.erase(key);
        if (accounts) kept_fields_.erase(key);
    }
}

// Draws 0 to most_yields_ steps of 250 microseconds: a draw of 3 waits 750. The lock covers only
// the draw, since holding it through the wait would block everyone else who needs the state.
asio::awaitable<void> FakeProvider::give_way() {
    unsigned times = 0;
    {
        std::lock_guard lock(mutex_);
        if (most_yields_ > 0)
            times = std::uniform_int_distribution<unsigned>(0, most_yields_)(yields_);
    }
    if (times == 0) co_return;
    // A real gap, not only a turn of the loop: requests of other connections that are on their
    // way land in it.
    asio::steady_timer gap(co_await asio::this_coro::executor,
                           std::chrono::microseconds(250) * times);
    co_await gap.async_wait(asio::use_awaitable);
}

asio::awaitable<void> FakeProvider::perform(Call call) {
    // Counts by lifetime, so an operation that throws or is cancelled leaves in_flight() as well.
    // Its destructor takes the mutex, so perform() must not end while holding it.
    struct InFlight {
        FakeProvider& fake;
        explicit InFlight(FakeProvider& f) : fake(f) {
            std::lock_guard lock(fake.mutex_);
            ++fake.in_flight_;
        }
        ~InFlight() {
            std::lock_guard lock(fake.mutex_);
            --fake.in_flight_;
        }
    } in_flight(*this);
    bool bridged = false;
    {
        // Read once at the start: set_bridged() affects later calls, not one already under way.
        std::lock_guard lock(mutex_);
        bridged = bridged_;
    }
    if (bridged) {
        // Named: g++ 12 destroys a capturing lambda twice when it is a temporary of a co_await
        // expression.
        auto crossing = [this, call = std::move(call)]() mutable {
            return take_effect(std::move(call));
        };
        co_await run_on(own_loop(), std::move(crossing));
        co_return;
    }
    // A gap before the call is logged, so calls made close together may be logged in another
    // order; take_effect() adds a second one before the outcome shows.
    co_await give_way();
    co_await take_effect(std::move(call));
}

asio::awaitable<void> FakeProvider::take_effect(Call call) {
    const Op op = call.op;
    // The log takes `call` by move below, and the registration is recorded after that.
    const Call logged = call;
    // Chosen before the call appears in calls(), so a test that sees the call there and then
    // changes the outcome does not alter this one.
    Outcome outcome = outcome_for(call);
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    // A refusal up front registers nothing; anything else registers before it may wait or fail.
    if (outcome.kind != Outcome::Kind::invalid_argument) record_registration(logged);
    // The outcome passed to release() replaces the wait, so a waiting call can still end in an
    // error. Its registration is not taken back then.
    if (outcome.kind == Outcome::Kind::wait) outcome = co_await wait_for_release(op);
    co_await give_way();
    switch (outcome.kind) {
        case Outcome::Kind::invalid_argument:
            throw InvalidArgumentError(outcome.text);
        case Outcome::Kind::error:
            throw RuntimeError(outcome.text);
        case Outcome::Kind::cancelled:
            // The same error that Asio reports for a cancelled operation of its own.
            throw boost::system::system_error(asio::error::operation_aborted);
        case Outcome::Kind::succeed:
        // Reached only when release() was itself given a wait outcome.
        case Outcome::Kind::wait:
            break;
    }
    // The state changes only after success, so a connect that waits or fails leaves is_connected()
    // as it was. The callbacks do not run; a test fires them itself.
    if (op == Op::connect) set_connected(true);
    if (op == Op::disconnect) set_connected(false);
}

asio::awaitable<void> FakeProvider::connect() { return perform({Op::connect, {}, {}}); }

asio::awaitable<void> FakeProvider::disconnect() { return perform({Op::disconnect, {}, {}}); }

bool FakeProvider::is_connected() const {
    std::lock_guard lock(mutex_);
    return connected_;
}

// The requester is dropped here and in the other operations, so neither the log nor the
// registrations tell who asked.
asio::awaitable<void> FakeProvider::subscribe(std::string symbol, providers::FieldList fields,
                                              providers::Requester /*requester*/) {
    return perform({Op::subscribe, {std::move(symbol)}, std::move(fields)});
}

asio::awaitable<void> FakeProvider::unsubscribe(std::string symbol,
                                                providers::Requester /*requester*/) {
    return perform({Op::unsubscribe, {std::move(symbol)}, {}});
}

// Answers what the test stored, subscribed or not. The symbol is looked up as spelled, without the
// text::unicode_key() step that registrations go through.
std::optional<Json> FakeProvider::get_snapshot(const std::string& symbol) const {
    std::lock_guard lock(mutex_);
    return lookup(snapshots_, symbol);
}

asio::awaitable<void> FakeProvider::subscribe_account(std::string account,
                                                      providers::FieldList fields,
                                                      providers::Requester /*requester*/) {
    return perform({Op::subscribe_account, {std::move(account)}, std::move(fields)});
}

asio::awaitable<void> FakeProvider::unsubscribe_account(std::string account,
                                                        providers::FieldList fields,
                                                        providers::Requester /*requester*/) {
    return perform({Op::unsubscribe_account, {std::move(account)}, std::move(fields)});
}

std::optional<Json> FakeProvider::get_account_snapshot(const std::string& account) const {
    std::lock_guard lock(mutex_);
    return lookup(account_snapshots_, account);
}

asio::awaitable<void> FakeProvider::subscribe_pnl(std::string account,
                                                  providers::Requester /*requester*/) {
    return perform({Op::subscribe_pnl, {std::move(account)}, {}});
}

asio::awaitable<void> FakeProvider::unsubscribe_pnl(std::string account,
                                                    providers::Requester /*requester*/) {
    return perform({Op::unsubscribe_pnl, {std::move(account)}, {}});
}

std::optional<Json> FakeProvider::get_pnl_snapshot(const std::string& account) const {
    std::lock_guard lock(mutex_);
    return lookup(pnl_snapshots_, account);
}

// A missing symbol is still logged as the second argument, which describe() prints as "-".
asio::awaitable<void> FakeProvider::subscribe_position(std::string account,
                                                       std::optional<std::string> symbol,
                                                       providers::Requester /*requester*/) {
    return perform({Op::subscribe_position, {std::move(account), std::move(symbol)}, {}});
}

asio::awaitable<void> FakeProvider::unsubscribe_position(std::string account,
                                                         std::optional<std::string> symbol,
                                                         providers::Requester /*requester*/) {
    return perform({Op::unsubscribe_position, {std::move(account), std::move(symbol)}, {}});
}

std::optional<Json> FakeProvider::get_position_snapshot(const std::string& account,
                                                        const std::string& symbol) const {
    std::lock_guard lock(mutex_);
    return lookup(position_snapshots_, std::make_pair(account, symbol));
}

std::vector<std::string> FakeProvider::subscribed_symbols() const {
    std::lock_guard lock(mutex_);
    return subscribed_symbols_;
}

std::vector<std::string> FakeProvider::subscribed_accounts() const {
    std::lock_guard lock(mutex_);
    return subscribed_accounts_;
}

Json FakeProvider::get_diagnostics() const {
    std::lock_guard lock(mutex_);
    if (diagnostics_error_) throw RuntimeError(*diagnostics_error_);
    return diagnostics_;
}

}  // namespace tickwell::testing
