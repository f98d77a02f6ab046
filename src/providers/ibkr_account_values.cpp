#include "providers/ibkr_provider.hpp"
#include "providers/ibkr_user_callbacks.hpp"

#include "common/errors.hpp"
#include "common/text.hpp"
#include "providers/ibkr_logger.hpp"

#include <exception>
#include <string>
#include <utility>

namespace tickwell::providers {

namespace {

using detail::logger;

// Copies every tag of `record` into `target`: a tag already there takes the new value in its
// place, a new tag goes last.
void merge_into(Json& target, const Json& record) {
    for (const auto& [tag, value] : record.get_ref<const Json::object_t&>()) target[tag] = value;
}

// The tags of `values` that `requested` names; every tag when it is null.
Json only_requested(const Json& values, const std::set<std::string>* requested) {
    if (requested == nullptr) return values;
    Json kept = Json::object();
    for (const auto& [tag, value] : values.get_ref<const Json::object_t&>()) {
        if (requested->contains(tag)) kept[tag] = value;
    }
    return kept;
}

}  // namespace

// One account row of any stream: cached for its account, handed to the subscribers of that
// account, and folded into ALL.
void IBKRProvider::_on_account_summary(const tws::AccountValue& row) {
    {
        const std::lock_guard lock(_state_mutex);
        _last_account_ts = _clock->wall_seconds();
    }
    const std::string account = text::unicode_key(row.account);
    const std::string tag = text::to_lower_ascii(row.tag);
    if (tag.empty()) return;
    const Json value = detail::_coerce_account_value(row.value);
    _source_account_snapshots.try_emplace(account, Json::object()).first->second[tag] = value;

    for (const auto& target : _resolve_account_targets(account)) {
        const RequestedFields* requested = _requested_fields(target);
        if (requested != nullptr && !requested->contains(tag)) continue;
        Json record = Json::object();
        record[tag] = value;
        _merge_account_snapshot(target, record);
        detail::call_user_callback(
            logger(), [&] { on_account(target, std::move(record)); }, "on_account error for {}: {}",
            target);
    }
    if (account != detail::ALL_ACCOUNT &&
        _account_subscriptions.contains(std::string(detail::ALL_ACCOUNT))) {
        _emit_aggregated_all_account(tag);
    }
}

// Who receives a row: the account itself when subscribed (ALL only for rows of the account
// ALL); the aggregate reaches ALL separately.
std::vector<std::string> IBKRProvider::_resolve_account_targets(
    const std::string& source_account) const {
    if (source_account.empty() || !_account_subscriptions.contains(source_account)) return {};
    return {source_account};
}

// Recomputes one tag of ALL and hands it out when some account holds a value for it.
void IBKRProvider::_emit_aggregated_all_account(const std::string& field) {
    const std::string all(detail::ALL_ACCOUNT);
    const RequestedFields* requested = _requested_fields(all);
    if (requested != nullptr && !requested->contains(field)) return;
    const RequestedFields only{field};
    Json aggregate = detail::_aggregated_all_fields(_source_account_snapshots, &only);
    if (!aggregate.contains(field)) return;
    _merge_account_snapshot(all, aggregate);
    detail::call_user_callback(
        logger(), [&] { on_account(all, std::move(aggregate)); },
        "on_account error for ALL (aggregated): {}");
}

// Hands every cached value of the name (for ALL: the aggregate, with the rows of the
// account ALL itself taking precedence) to on_account in one call.
void IBKRProvider::_emit_cached_account_snapshot(const std::string& account) {
    const std::string name = text::unicode_key(account);
    if (name.empty()) return;
    const RequestedFields* requested = _requested_fields(name);
    const auto cached = _source_account_snapshots.find(name);
    Json merged = Json::object();
    if (name == detail::ALL_ACCOUNT) {
        merged = detail::_aggregated_all_fields(_source_account_snapshots, requested);
        if (cached != _source_account_snapshots.end()) {
            merge_into(merged, only_requested(cached->second, requested));
        }
    } else if (cached != _source_account_snapshots.end()) {
        merged = only_requested(cached->second, requested);
    }
    if (merged.empty()) return;
    _merge_account_snapshot(name, merged);
    try {
        on_account(name, std::move(merged));
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        if (name == detail::ALL_ACCOUNT) {
            logger().exception(error, "on_account error for ALL (cached emit): {}",
                               text::clip_for_log(exception_text(error)));
        } else {
            logger().exception(error, "on_account error for {} (cached emit): {}",
                               text::clip_for_log(name), text::clip_for_log(exception_text(error)));
        }
    }
}

const IBKRProvider::RequestedFields* IBKRProvider::_requested_fields(
    const std::string& account) const {
    const auto it = _account_requested_fields.find(account);
    return it == _account_requested_fields.end() || it->second.empty() ? nullptr : &it->second;
}

void IBKRProvider::_merge_account_snapshot(const std::string& account, const Json& record) {
    const std::lock_guard lock(_state_mutex);
    merge_into(_account_snapshots.try_emplace(account, Json::object()).first->second, record);
}

std::optional<Json> IBKRProvider::get_account_snapshot(const std::string& account) const {
    return _copy_for_account(_account_snapshots, account);
}

std::optional<Json> IBKRProvider::_copy_for_account(
    const std::unordered_map<std::string, Json>& records, const std::string& account) const {
    const std::string name = text::unicode_key(account);
    const std::lock_guard lock(_state_mutex);
    const auto it = records.find(name);
    if (it == records.end()) return std::nullopt;
    return it->second;
}

}  // namespace tickwell::providers
