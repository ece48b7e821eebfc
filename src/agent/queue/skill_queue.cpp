#include "agent/queue/skill_queue.hpp"

#include <string_view>

#include "quorvane/async/sleep.hpp"
#include "quorvane/db/pool.hpp"

namespace quorvane::agent {
namespace {

using db::Param;

std::string millis(std::chrono::milliseconds d) { return std::to_string(d.count()); }

std::chrono::milliseconds scaled_ms(std::chrono::milliseconds d) {
  const auto s = std::chrono::duration_cast<std::chrono::milliseconds>(async::scaled(d));
  return s.count() > 0 ? s : std::chrono::milliseconds(1);
}

// The statement time-out applies to the connection's later statements.
void bound(db::Connection& c, std::chrono::milliseconds timeout) {
  c.exec("SELECT set_config('statement_timeout', $1, false)", {Param(millis(timeout))});
}

std::string text(const std::optional<std::string>& v) { return v.value_or(std::string()); }

// The claimable rows, first in list order; the predicate repeats the partial index's.
constexpr std::string_view CLAIM_HEAD =
    "WITH next AS (SELECT skill FROM skill_queue "
    "WHERE state IN ('pending', 'running', 'publishing') "
    "AND (state = 'pending' OR lease_expires_at < now()) "
    "ORDER BY position, skill LIMIT 1 FOR UPDATE";
constexpr std::string_view CLAIM_TAIL =
    ") UPDATE skill_queue q SET attempt = q.attempt + 1, owner = $1, claimed_at = now(), updated_at = now(), "
    "state = CASE WHEN q.attempt >= q.max_attempts THEN 'failed' ELSE 'running' END, "
    "lease_expires_at = CASE WHEN q.attempt >= q.max_attempts THEN NULL "
    "ELSE now() + $2::bigint * interval '1 millisecond' END, "
    "last_error = CASE WHEN q.attempt >= q.max_attempts "
    "THEN 'gave up after ' || q.max_attempts || ' attempts' || coalesce(': ' || q.last_error, '') "
    "ELSE q.last_error END "
    "FROM next WHERE q.skill = next.skill RETURNING q.skill, q.attempt, q.state, q.repo_name";

// The token's row, still held by this owner in one of `states`.
constexpr std::string_view OURS = "skill = $1 AND attempt = $2 AND owner = $3 ";

}  // namespace

QueueTiming QueueTiming::scaled() {
  QueueTiming t;
  t.lease = scaled_ms(t.lease);
  t.renew_every = scaled_ms(t.renew_every);
  t.publish_margin = scaled_ms(t.publish_margin);
  return t;
}

SkillQueue::SkillQueue(db::Pool& pool, std::string owner, QueueTiming timing, ClaimLocking locking)
    : pool_(pool), owner_(std::move(owner)), timing_(timing), locking_(locking) {}

std::size_t SkillQueue::seed(const std::vector<std::string>& skills) {
  if (skills.empty()) return 0;
  // One statement: each instance appends what it lacks after the highest position there is, so
  // lists seeded by several instances keep one order.
  std::string list = "{";
  for (std::size_t i = 0; i < skills.size(); ++i) {
    if (i) list += ',';
    list += '"';
    for (const char ch : skills[i]) {
      if (ch == '"' || ch == '\\') list += '\\';
      list += ch;
    }
    list += '"';
  }
  list += '}';
  auto c = pool_.checkout();
  const auto rows = c->exec(
      "INSERT INTO skill_queue (skill, position, max_attempts) "
      "SELECT s.skill, coalesce((SELECT max(position) FROM skill_queue), 0) + min(s.n)::integer, $2::integer "
      "FROM unnest($1::text[]) WITH ORDINALITY AS s(skill, n) GROUP BY s.skill ORDER BY min(s.n) "
      "ON CONFLICT (skill) DO NOTHING",
      {Param(list), Param(std::to_string(timing_.max_attempts))});
  return rows.affected;
}

std::optional<Lease> SkillQueue::claim() {
  std::string sql(CLAIM_HEAD);
  if (locking_ == ClaimLocking::skip_locked) sql += " SKIP LOCKED";
  sql += CLAIM_TAIL;
  auto c = pool_.checkout();
  for (;;) {
    const auto rows = c->exec(sql, {Param(owner_), Param(millis(timing_.lease))});
    if (rows.empty()) return std::nullopt;
    if (text(rows.at(0, "state")) != "running") continue;  // over its attempts: failed, try the next
    Lease lease;
    lease.skill = text(rows.at(0, "skill"));
    lease.attempt = std::stoll(text(rows.at(0, "attempt")));
    lease.owner = owner_;
    lease.repo_name = text(rows.at(0, "repo_name"));
    return lease;
  }
}

bool SkillQueue::renew(const Lease& lease) {
  auto c = pool_.checkout();
  bound(*c, timing_.statement_timeout);
  const auto rows = c->exec(
      "UPDATE skill_queue SET lease_expires_at = now() + $4::bigint * interval '1 millisecond', updated_at = now() "
      "WHERE " + std::string(OURS) + "AND state IN ('running', 'publishing')",
      {Param(lease.skill), Param(std::to_string(lease.attempt)), Param(lease.owner), Param(millis(timing_.lease))});
  return rows.affected == 1;
}

bool SkillQueue::enter_publishing(const Lease& lease, const std::string& repo_name) {
  auto c = pool_.checkout();
  bound(*c, timing_.statement_timeout);
  try {
    const auto rows = c->exec(
        "UPDATE skill_queue SET state = 'publishing', repo_name = $4, updated_at = now(), "
        "lease_expires_at = now() + $5::bigint * interval '1 millisecond' "
        "WHERE " + std::string(OURS) +
            "AND (state = 'running' OR (state = 'publishing' AND repo_name = $4)) "
            "AND (repo_name IS NULL OR repo_name = $4) "
            "AND lease_expires_at > now() + $6::bigint * interval '1 millisecond'",
        {Param(lease.skill), Param(std::to_string(lease.attempt)), Param(lease.owner), Param(repo_name),
         Param(millis(timing_.lease)), Param(millis(timing_.publish_margin))});
    return rows.affected == 1;
  } catch (const db::DatabaseError& e) {
    if (e.sqlstate() == "23505") return false;  // another skill published under that name
    throw;
  }
}

bool SkillQueue::complete(const Lease& lease, const std::optional<std::string>& github_url) {
  auto c = pool_.checkout();
  bound(*c, timing_.statement_timeout);
  const auto rows = c->exec(
      "UPDATE skill_queue SET state = 'completed', github_url = $4, lease_expires_at = NULL, updated_at = now() "
      "WHERE " + std::string(OURS) + "AND state IN ('running', 'publishing')",
      {Param(lease.skill), Param(std::to_string(lease.attempt)), Param(lease.owner), github_url});
  return rows.affected == 1;
}

bool SkillQueue::fail(const Lease& lease, const std::string& error) {
  auto c = pool_.checkout();
  bound(*c, timing_.statement_timeout);
  const auto rows = c->exec(
      "UPDATE skill_queue SET state = 'failed', last_error = $4, lease_expires_at = NULL, updated_at = now() "
      "WHERE " + std::string(OURS) + "AND state IN ('running', 'publishing')",
      {Param(lease.skill), Param(std::to_string(lease.attempt)), Param(lease.owner), Param(error)});
  return rows.affected == 1;
}

std::vector<QueueRow> SkillQueue::rows() {
  auto c = pool_.checkout();
  const auto result = c->exec(
      "SELECT skill, position, state, attempt, max_attempts, owner, "
      "CASE WHEN state IN ('running', 'publishing') "
      "THEN floor(extract(epoch FROM lease_expires_at - now()))::bigint END AS lease_left, "
      "repo_name, github_url, last_error FROM skill_queue ORDER BY position, skill");
  std::vector<QueueRow> out;
  out.reserve(result.size());
  for (std::size_t i = 0; i < result.size(); ++i) {
    QueueRow row;
    row.skill = text(result.at(i, "skill"));
    row.position = std::stoi(text(result.at(i, "position")));
    row.state = text(result.at(i, "state"));
    row.attempt = std::stoll(text(result.at(i, "attempt")));
    row.max_attempts = std::stoi(text(result.at(i, "max_attempts")));
    row.owner = text(result.at(i, "owner"));
    if (const auto& left = result.at(i, "lease_left")) row.lease_left_s = std::stoll(*left);
    row.repo_name = text(result.at(i, "repo_name"));
    row.github_url = text(result.at(i, "github_url"));
    row.last_error = text(result.at(i, "last_error"));
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace quorvane::agent
