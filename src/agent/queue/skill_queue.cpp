/*
 * Keeps the shared skill list in Postgres, one row per skill, and moves each row between its
 * states with single guarded updates. A claim raises the row's attempt number and hands out a
 * lease; skill, attempt and owner together are the token that the holder's later writes must
 * match, so a holder whose row was taken over changes nothing and gets false. The normal order is
 * seed, claim, renewals during the build, a reserved name, the publishing fence, then complete,
 * fail or give back. The operator's statements raise the attempt too, which outdates the current
 * token. Leases and back-offs are judged by the database's now(), so the instances' own clocks
 * need not agree.
 */
#include "agent/queue/skill_queue.hpp"

#include <string_view>

#include "quorvane/async/sleep.hpp"
#include "quorvane/db/pool.hpp"
#include "quorvane/json/json.hpp"

namespace quorvane::agent {
namespace {

using db::Param;

// A bare count, as the SQL multiplies it by interval '1 millisecond' and statement_timeout reads a
// number without a unit as milliseconds.
std::string millis(std::chrono::milliseconds d) { return std::to_string(d.count()); }

// Never returns less than 1 ms. A duration that scales to 0.2 ms is cut to 0 by the cast and comes
// back as 1; a zero renewal period would make the lease keeper renew without a pause.
std::chrono::milliseconds scaled_ms(std::chrono::milliseconds d) {
  const auto s = std::chrono::duration_cast<std::chrono::milliseconds>(async::scaled(d));
  return s.count() > 0 ? s : std::chrono::milliseconds(1);
}

// The statement time-out applies to the connection's later statements.
void bound(db::Connection& c, std::chrono::milliseconds timeout) {
  // set_config takes its value as a bound parameter, which a plain SET cannot. The false makes the
  // setting last for the session; callers run this before BEGIN, so a rollback does not undo it.
  c.exec("SELECT set_config('statement_timeout', $1, false)", {Param(millis(timeout))});
}

// NULL and the empty string come out alike, so code that must tell them apart tests the optional
// itself, as claim() does for fence_token.
std::string text(const std::optional<std::string>& v) { return v.value_or(std::string()); }

// The claimable rows, first in list order; the predicate repeats the partial index's. A pending row
// given back waits out its back-off; a held one is claimable once its lease has lapsed.
constexpr std::string_view CLAIM_HEAD =
    "WITH next AS (SELECT skill, state AS was, owner AS was_owner, attempt AS was_attempt FROM skill_queue "
    "WHERE state IN ('pending', 'running', 'publishing') "
    "AND ((state = 'pending' AND (not_before IS NULL OR not_before <= now())) "
    "OR (state <> 'pending' AND lease_expires_at < now())) "
    "ORDER BY position, skill LIMIT 1 FOR UPDATE";
// A lapsed lease spends an attempt (its holder died, froze or lost the database: the skill may be
// what kills it). Past its attempts a row ends failed, or orphaned when it was publishing: a
// publication is never capped to failed, since its repository may exist.
constexpr std::string_view CLAIM_TAIL =
    "), lapsed AS (INSERT INTO skill_queue_errors (skill, attempt, instance_id, stage, reason) "
    "SELECT skill, was_attempt, coalesce(was_owner, ''), 'lapsed', "
    "'the lease ran out while ' || was || ' (the instance died, froze or lost the database)' "
    "FROM next WHERE was <> 'pending') "
    "UPDATE skill_queue q SET attempt = q.attempt + 1, owner = $1, claimed_at = now(), updated_at = now(), "
    "spent = q.spent + CASE WHEN q.state = 'pending' THEN 0 ELSE 1 END, "
    "not_before = NULL, "
    "state = CASE WHEN q.state = 'pending' OR q.spent + 1 < q.max_attempts THEN 'running' "
    "WHEN q.state = 'publishing' THEN 'orphaned' ELSE 'failed' END, "
    "lease_expires_at = CASE WHEN q.state = 'pending' OR q.spent + 1 < q.max_attempts "
    "THEN now() + $2::bigint * interval '1 millisecond' END, "
    "reserved_usd = CASE WHEN q.state = 'pending' OR q.spent + 1 < q.max_attempts THEN $3::double precision END, "
    "last_error = CASE WHEN q.state = 'pending' OR q.spent + 1 < q.max_attempts THEN q.last_error "
    "WHEN q.state = 'publishing' THEN 'the publication as ' || q.repo_name || ' did not finish in ' || "
    "q.max_attempts || ' attempts; the repository may exist: check it, then --retry (publishes under that "
    "name again) or --withdraw' "
    "ELSE 'gave up after ' || q.max_attempts || ' attempts' || coalesce(': ' || q.last_error, '') END "
    "FROM next WHERE q.skill = next.skill "
    "RETURNING q.skill, q.attempt, q.state, q.repo_name, q.fence_token, q.owner";

// The token's row, still held by this owner in one of `states`.
constexpr std::string_view OURS = "skill = $1 AND attempt = $2 AND owner = $3 ";

// Seeding and budgeted claims serialise on these (pg_advisory_xact_lock keys).
constexpr const char* SEED_LOCK = "4471001";
// A key of its own, so that a claim does not wait on a seeding that holds the other one.
constexpr const char* BUDGET_LOCK = "4471002";

// The day's spend of every instance, each line on the day it was written, plus what live leases reserved.
constexpr std::string_view COMMITTED =
    "SELECT ((SELECT coalesce(sum(cost_usd), 0) FROM skill_queue_costs "
    "WHERE coalesce(written_at, recorded_at) >= date_trunc('day', now() AT TIME ZONE 'UTC') AT TIME ZONE 'UTC') + "
    "(SELECT coalesce(sum(reserved_usd), 0) FROM skill_queue "
    "WHERE state IN ('running', 'publishing') AND lease_expires_at > now()))::text";

// Writes a Postgres array literal. Each item is quoted, so commas, braces, spaces and the word
// NULL stay plain content, and inside the quotes just the quote and the backslash need escaping:
// the items a,b and c"d become {"a,b","c\"d"}. No items give {}, which unnest turns into no rows.
std::string text_array(const std::vector<std::string>& items) {
  std::string list = "{";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) list += ',';
    list += '"';
    for (const char ch : items[i]) {
      if (ch == '"' || ch == '\\') list += '\\';
      list += ch;
    }
    list += '"';
  }
  list += '}';
  return list;
}

// Runs `body` in a transaction, rolled back when it throws.
template <class Body>
auto in_transaction(db::Connection& c, Body body) {
  c.exec("BEGIN");
  try {
    // The result is held back until COMMIT has succeeded, so a caller is not told of a change that
    // was not stored. A body that returns false or an empty claim still commits; claim() relies on
    // this to keep the rows it ended as failed or orphaned on the way.
    auto out = body();
    c.exec("COMMIT");
    return out;
  } catch (...) {
    try {
      c.exec("ROLLBACK");
    } catch (const std::exception&) {
      // The connection is gone: the server rolled back already.
    }
    // Rethrows the body's own error, not the rollback's, so the caller sees the first cause.
    throw;
  }
}

}  // namespace

// Starts from the default timing and scales four durations together, so their proportions hold
// apart from rounding and the 1 ms floor. The time-outs and the attempt limit keep their defaults.
QueueTiming QueueTiming::scaled() {
  QueueTiming t;
  t.lease = scaled_ms(t.lease);
  t.renew_every = scaled_ms(t.renew_every);
  t.publish_margin = scaled_ms(t.publish_margin);
  t.deadline_margin = scaled_ms(t.deadline_margin);
  return t;
}

SkillQueue::SkillQueue(db::Pool& pool, std::string owner, QueueTiming timing, ClaimLocking locking)
    : pool_(pool), owner_(std::move(owner)), timing_(timing), locking_(locking) {}

// Returns how many skills were new to the shared list, so seeding the same list again gives 0. A
// skill listed twice counts at its first place: with 7 as the highest position, the new list a, b,
// a puts a at 8 and b at 9. If a was already there, b still gets 9 and 8 stays unused. This
// instance's own list is replaced first because the last two updates decide by the lists as they
// then stand.
std::size_t SkillQueue::seed(const std::vector<std::string>& skills,
                             const std::vector<std::pair<std::string, std::string>>& completed) {
  auto c = pool_.checkout();
  return in_transaction(*c, [&] {
    // Held until the transaction ends. Without it two instances seeding together could read the
    // same highest position and number their skills alike.
    c->exec(std::string("SELECT pg_advisory_xact_lock(") + SEED_LOCK + ")");
    c->exec("DELETE FROM skill_queue_lists WHERE instance_id = $1", {Param(owner_)});
    c->exec("INSERT INTO skill_queue_lists (instance_id, skill) SELECT $1, s FROM unnest($2::text[]) AS s "
            "ON CONFLICT DO NOTHING",
            {Param(owner_), Param(text_array(skills))});
    // Each instance appends what it lacks after the highest position there is, so lists seeded by
    // several instances keep one order.
    const auto added = c->exec(
        "INSERT INTO skill_queue (skill, position, max_attempts) "
        "SELECT s.skill, coalesce((SELECT max(position) FROM skill_queue), 0) + min(s.n)::integer, $2::integer "
        "FROM unnest($1::text[]) WITH ORDINALITY AS s(skill, n) GROUP BY s.skill ORDER BY min(s.n) "
        "ON CONFLICT (skill) DO NOTHING",
        {Param(text_array(skills)), Param(std::to_string(timing_.max_attempts))});
    // Finished before this instance joined: completed as they are, with their repository as this
    // list's own when no other skill holds that name. A publication under way is left to finish.
    for (const auto& [skill, repo] : completed) {
      // Raising the attempt outdates anyone building the skill now: a holder with attempt 3 finds
      // 4 on the row and its next renewal matches nothing. SET expressions read the old row, so
      // fence_token ends equal to the new attempt. An empty repository name leaves name, token and
      // URL as they were. Rows already completed are not matched, so seeding again does not raise
      // their attempt.
      c->exec("UPDATE skill_queue SET state = 'completed', owner = $3, lease_expires_at = NULL, not_before = NULL, "
              "reserved_usd = NULL, updated_at = now(), "
              "repo_name = CASE WHEN $2 <> '' AND NOT EXISTS (SELECT 1 FROM skill_queue o WHERE o.repo_name = $2 "
              "AND o.skill <> $1) THEN $2 ELSE repo_name END, "
              "attempt = attempt + 1, fence_token = CASE WHEN $2 <> '' THEN attempt + 1 ELSE fence_token END, "
              "github_url = CASE WHEN $2 <> '' THEN 'git@github.com:quorvane-systems/' || $2 || '.git' ELSE github_url END "
              "WHERE skill = $1 AND state IN ('pending', 'running', 'withdrawn', 'failed')",
              {Param(skill), Param(repo), Param(owner_)});
    }
    // The list follows the files: on no instance's list, a skill is withdrawn; back on one, pending.
    c->exec("UPDATE skill_queue q SET state = 'withdrawn', lease_expires_at = NULL, reserved_usd = NULL, "
            "updated_at = now(), last_error = 'on no instance''s skill list' "
            "WHERE state IN ('pending', 'running') "
            "AND NOT EXISTS (SELECT 1 FROM skill_queue_lists l WHERE l.skill = q.skill)");
    // The attempt stays as it was, but the next claim raises it, so a token from before the
    // withdrawal cannot match the row once it runs again.
    c->exec("UPDATE skill_queue q SET state = 'pending', owner = NULL, updated_at = now(), last_error = NULL "
            "WHERE state = 'withdrawn' AND EXISTS (SELECT 1 FROM skill_queue_lists l WHERE l.skill = q.skill)");
    return added.affected;
  });
}

// Without a budget no spend is checked and the row's reservation is left NULL.
std::optional<Lease> SkillQueue::claim() { return claim(std::nullopt).lease; }

// Yields a lease, or the committed spend when the day's budget is used up, or neither when no row
// is claimable. The attempt grows with every claim, while spent grows only when a lapsed lease is
// taken over. With max_attempts 3, a lapsed running row at spent 1 becomes 2 and runs again; at
// spent 2 it becomes 3 and ends failed. A pending row runs whatever its spent says.
ClaimResult SkillQueue::claim(const std::optional<BudgetClaim>& budget) {
  std::string sql(CLAIM_HEAD);
  // Passes over rows another claim has locked instead of waiting for them. It has to go in here,
  // since the head ends with FOR UPDATE and the tail closes the subquery.
  if (locking_ == ClaimLocking::skip_locked) sql += " SKIP LOCKED";
  sql += CLAIM_TAIL;
  // NULL without a budget. The lambda below captures this by reference, so an estimate put in
  // later still reaches the statement.
  Param reserve = budget ? Param(Json(budget->reserve_usd).dump()) : Param();
  auto c = pool_.checkout();
  auto take = [&]() -> ClaimResult {
    // Each extra turn has just ended a row as failed or orphaned, which takes it out of the
    // claimable states, so the loop moves on to another row or runs out of them.
    for (;;) {
      const auto rows = c->exec(sql, {Param(owner_), Param(millis(timing_.lease)), reserve});
      if (rows.empty()) return {};
      if (text(rows.at(0, "state")) != "running") continue;  // over its attempts: try the next
      Lease lease;
      lease.skill = text(rows.at(0, "skill"));
      lease.attempt = std::stoll(text(rows.at(0, "attempt")));
      lease.owner = owner_;
      lease.repo_name = text(rows.at(0, "repo_name"));
      // Set when an earlier attempt got through the publishing fence. With repo_name it tells the
      // new holder that a publication under that name may already have begun.
      if (const auto& token = rows.at(0, "fence_token")) lease.fence_token = std::stoll(*token);
      lease.reserved_usd = budget ? budget->reserve_usd : 0;
      return {lease, std::nullopt};
    }
  };
  // The claim is one statement and atomic by itself, so it needs no transaction here; each turn of
  // the loop commits on its own.
  if (!budget) return take();
  // Under one lock for every budgeted claim: four instances at the last few cents cannot all read
  // the same spend and all start.
  return in_transaction(*c, [&]() -> ClaimResult {
    // now() stays at the transaction's start, so time spent waiting for this lock comes off the
    // new lease rather than being added to it.
    c->exec(std::string("SELECT pg_advisory_xact_lock(") + BUDGET_LOCK + ")");
    const double committed = std::stod(c->exec(COMMITTED).rows.at(0).at(0).value_or("0"));
    // Compares what is committed before this claim's own reservation. With 50 a day and 49.90
    // committed, a claim reserving 2 still starts; the next one sees 51.90 and is refused.
    if (committed >= budget->daily_usd) return {std::nullopt, committed};
    // A negative reserve asks for an estimate: the mean of the total cost per skill. Lines of 1
    // and 2 for one skill and 5 for another give (3 + 5) / 2 = 4. With no costs recorded yet it is
    // a hundredth of the daily budget, 0.50 for 50, so that claims made together still count
    // against each other.
    if (budget->reserve_usd < 0) {
      const auto mean = c->exec("SELECT coalesce(avg(s), 0)::text FROM (SELECT sum(cost_usd) AS s FROM "
                                "skill_queue_costs GROUP BY skill) AS per_skill");
      double estimate = std::stod(mean.rows.at(0).at(0).value_or("0"));
      if (estimate <= 0) estimate = budget->daily_usd / 100;
      reserve = Param(Json(estimate).dump());
    }
    auto claimed = take();
    // take() copied the figure from the budget, which is negative when an estimate was asked for;
    // the lease must carry what the row reserved.
    if (claimed.lease) claimed.lease->reserved_usd = std::stod(*reserve);
    return claimed;
  });
}

// Reads without the budget lock, so the figure may be outdated at once; a budgeted claim reads it
// again under the lock.
double SkillQueue::committed_today() {
  auto c = pool_.checkout();
  return std::stod(c->exec(COMMITTED).rows.at(0).at(0).value_or("0"));
}

// Leaves attempt, spent, name and fence token alone: the next claim costs no attempt and learns of
// a name already pinned. The old token is dead even so, because the holder's updates ask for
// running or publishing and the row is now pending.
bool SkillQueue::give_back(const Lease& lease, const std::string& stage, const std::string& reason,
                           std::chrono::milliseconds delay) {
  auto c = pool_.checkout();
  bound(*c, timing_.statement_timeout);
  return in_transaction(*c, [&] {
    const auto rows = c->exec(
        "UPDATE skill_queue SET state = 'pending', lease_expires_at = NULL, reserved_usd = NULL, updated_at = now(), "
        "not_before = now() + $4::bigint * interval '1 millisecond', last_error = $5 "
        "WHERE " + std::string(OURS) + "AND state IN ('running', 'publishing')",
        {Param(lease.skill), Param(std::to_string(lease.attempt)), Param(lease.owner), Param(millis(delay)),
         Param(reason)});
    // The token no longer matches, so no error is noted either. State and note share one
    // transaction and cannot come apart.
    if (rows.affected != 1) return false;
    note(*c, lease, stage, reason);
    return true;
  });
}

// Reserving the same name again succeeds, so a repeated call does no harm. A row that already
// carries another name is refused, which keeps the name steady across attempts.
NameReservation SkillQueue::reserve_name(const Lease& lease, const std::string& repo_name) {
  auto c = pool_.checkout();
  bound(*c, timing_.statement_timeout);
  try {
    const auto rows = c->exec(
        "UPDATE skill_queue SET repo_name = $4, updated_at = now() "
        "WHERE " + std::string(OURS) + "AND state = 'running' AND (repo_name IS NULL OR repo_name = $4)",
        {Param(lease.skill), Param(std::to_string(lease.attempt)), Param(lease.owner), Param(repo_name)});
    if (rows.affected == 1) return NameReservation::reserved;
  } catch (const db::DatabaseError& e) {
    // 23505 is Postgres's code for a unique violation. The update ran outside an explicit
    // transaction, so there is nothing to roll back.
    if (e.sqlstate() == "23505") return NameReservation::taken;  // another skill holds that name
    throw;
  }
  // Not ours any more, or ours under another name already: that name is the one to use.
  return NameReservation::lost;
}

// Does not ask whether the lease has run out: a lapsed row that nobody has claimed still carries
// this attempt and owner, and comes back to life. False therefore means the token is dead, and the
// lease keeper treats it as final, while an exception only counts as the database being out of
// reach.
bool SkillQueue::renew(const Lease& lease) {
  auto c = pool_.checkout();
  bound(*c, timing_.statement_timeout);
  const auto rows = c->exec(
      "UPDATE skill_queue SET lease_expires_at = now() + $4::bigint * interval '1 millisecond', updated_at = now() "
      "WHERE " + std::string(OURS) + "AND state IN ('running', 'publishing')",
      {Param(lease.skill), Param(std::to_string(lease.attempt)), Param(lease.owner), Param(millis(timing_.lease))});
  return rows.affected == 1;
}

// The fence before anything is published. It asks for more than publish_margin left on the lease
// before extending it: with a margin of 60 s, a holder with 45 s left is refused although its
// token matches. Calling again under the same name passes and renews the lease; another name is
// refused. Storing the attempt as fence_token marks the row as one whose repository may exist,
// which fail() and later holders go by.
bool SkillQueue::enter_publishing(const Lease& lease, const std::string& repo_name) {
  auto c = pool_.checkout();
  bound(*c, timing_.statement_timeout);
  try {
    const auto rows = c->exec(
        "UPDATE skill_queue SET state = 'publishing', repo_name = $4, fence_token = attempt, updated_at = now(), "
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

// The row must still carry `from`, so repeating a rename that went through returns false. A name
// held by another skill and a lost token look the same to the caller. The lease is not extended.
bool SkillQueue::rename_publication(const Lease& lease, const std::string& from, const std::string& to) {
  auto c = pool_.checkout();
  bound(*c, timing_.statement_timeout);
  try {
    // Only a name this token pinned: one an earlier holder pinned may hold this list's repository.
    const auto rows = c->exec(
        "UPDATE skill_queue SET repo_name = $5, updated_at = now() "
        "WHERE " + std::string(OURS) + "AND state = 'publishing' AND repo_name = $4 AND fence_token = attempt",
        {Param(lease.skill), Param(std::to_string(lease.attempt)), Param(lease.owner), Param(from), Param(to)});
    return rows.affected == 1;
  } catch (const db::DatabaseError& e) {
    if (e.sqlstate() == "23505") return false;
    throw;
  }
}

// Also accepts a running row, for a build that ended without a publication. No URL stores NULL
// over an earlier one. A second call returns false, since completed is not among the states it
// accepts.
bool SkillQueue::complete(const Lease& lease, const std::optional<std::string>& github_url) {
  auto c = pool_.checkout();
  bound(*c, timing_.statement_timeout);
  const auto rows = c->exec(
      "UPDATE skill_queue SET state = 'completed', github_url = $4, lease_expires_at = NULL, reserved_usd = NULL, "
      "updated_at = now() "
      "WHERE " + std::string(OURS) + "AND state IN ('running', 'publishing')",
      {Param(lease.skill), Param(std::to_string(lease.attempt)), Param(lease.owner), github_url});
  return rows.affected == 1;
}

// Refuses a row that was ever fenced, even when a later attempt has it running again, because a
// repository may exist under its name. False can thus mean a lost token or a pinned publication.
// Claims pass over a failed row, so it waits for retry() or for a seeding that lists it as
// completed.
bool SkillQueue::fail(const Lease& lease, const std::string& error) {
  auto c = pool_.checkout();
  bound(*c, timing_.statement_timeout);
  return in_transaction(*c, [&] {
    // A name reserved but never fenced made no repository: it is freed, so `failed` has none.
    const auto rows = c->exec(
        "UPDATE skill_queue SET state = 'failed', last_error = $4, lease_expires_at = NULL, reserved_usd = NULL, "
        "repo_name = CASE WHEN fence_token IS NULL THEN NULL ELSE repo_name END, updated_at = now() "
        "WHERE " + std::string(OURS) + "AND state = 'running' AND fence_token IS NULL",
        {Param(lease.skill), Param(std::to_string(lease.attempt)), Param(lease.owner), Param(error)});
    if (rows.affected != 1) return false;
    note(*c, lease, "build", error);
    return true;
  });
}

// Does not check the token: a holder that has lost its lease can still leave a record, and the
// skill's row is not touched.
void SkillQueue::note_error(const Lease& lease, const std::string& stage, const std::string& reason) {
  auto c = pool_.checkout();
  bound(*c, timing_.statement_timeout);
  note(*c, lease, stage, reason);
}

// Writes on the caller's connection, so it joins the transaction the caller has open. The stage is
// cut to 40 bytes; the reason is stored whole.
void SkillQueue::note(db::Connection& c, const Lease& lease, const std::string& stage, const std::string& reason) {
  c.exec("INSERT INTO skill_queue_errors (skill, attempt, instance_id, stage, reason) VALUES ($1, $2::integer, $3, $4, $5)",
         {Param(lease.skill), Param(std::to_string(lease.attempt)), Param(lease.owner), Param(stage.substr(0, 40)),
          Param(reason)});
}

// Oldest first by id, with times as UTC text. A skill without errors gives an empty list.
std::vector<AttemptError> SkillQueue::errors(const std::string& skill) {
  auto c = pool_.checkout();
  const auto result = c->exec(
      "SELECT to_char(recorded_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"') AS at, attempt, instance_id, "
      "stage, reason FROM skill_queue_errors WHERE skill = $1 ORDER BY id",
      {Param(skill)});
  std::vector<AttemptError> out;
  for (std::size_t i = 0; i < result.size(); ++i)
    out.push_back({text(result.at(i, "at")), std::stoll(text(result.at(i, "attempt"))),
                   text(result.at(i, "instance_id")), text(result.at(i, "stage")), text(result.at(i, "reason"))});
  return out;
}

// `sql` must take the skill as $1 and return the new state in its first column. When no row
// changed, a second query reads the present state to explain the refusal: retrying a running skill
// gives false with "running", and an unknown skill gives false with an empty state.
SteerResult SkillQueue::steer(const std::string& skill, const std::string& sql) {
  auto c = pool_.checkout();
  const auto changed = c->exec(sql, {Param(skill)});
  if (changed.affected == 1) return {true, text(changed.rows.at(0).at(0))};
  const auto now = c->exec("SELECT state FROM skill_queue WHERE skill = $1", {Param(skill)});
  return {false, now.empty() ? std::string() : text(now.rows.at(0).at(0))};
}

// Setting spent to 0 gives the skill its full number of attempts again: a row that failed at 3 of
// 3 starts from 0.
SteerResult SkillQueue::retry(const std::string& skill) {
  // A new token fences out anyone still holding an older one; a pinned name is kept.
  return steer(skill,
               "UPDATE skill_queue SET state = 'pending', spent = 0, attempt = attempt + 1, owner = NULL, "
               "not_before = NULL, lease_expires_at = NULL, reserved_usd = NULL, updated_at = now() "
               "WHERE skill = $1 AND state IN ('failed', 'orphaned', 'withdrawn') RETURNING state");
}

// A publishing row is refused, as its repository may be in the making; release() accepts that
// state. For a running row the raised attempt makes the holder's next renewal match nothing, and
// its lease keeper then reports the lease as lost.
SteerResult SkillQueue::withdraw(const std::string& skill) {
  return steer(skill,
               "UPDATE skill_queue SET state = 'withdrawn', attempt = attempt + 1, lease_expires_at = NULL, "
               "reserved_usd = NULL, updated_at = now(), last_error = 'withdrawn by the operator' "
               "WHERE skill = $1 AND state IN ('pending', 'running', 'failed', 'orphaned') RETURNING state");
}

// Unlike give_back() it raises the attempt, which cuts off the present holder, and sets no
// back-off, so the skill can be claimed at once. Being pending, it costs no attempt at the next
// claim.
SteerResult SkillQueue::release(const std::string& skill) {
  return steer(skill,
               "UPDATE skill_queue SET state = 'pending', attempt = attempt + 1, lease_expires_at = NULL, "
               "reserved_usd = NULL, not_before = NULL, updated_at = now(), "
               "last_error = 'lease released by the operator' "
               "WHERE skill = $1 AND state IN ('running', 'publishing') RETURNING state");
}

// Remaining lease time is rounded down and remaining back-off up, so neither looks better than it
// is: 12.7 s of lease shows as 12 and 12.2 s of waiting as 13. A lapsed lease nobody has taken
// over shows as negative.
std::vector<QueueRow> SkillQueue::rows() {
  auto c = pool_.checkout();
  const auto result = c->exec(
      "SELECT skill, position, state, attempt, max_attempts, spent, owner, "
      "CASE WHEN state IN ('running', 'publishing') "
      "THEN floor(extract(epoch FROM lease_expires_at - now()))::bigint END AS lease_left, "
      "CASE WHEN state = 'pending' AND not_before > now() "
      "THEN ceil(extract(epoch FROM not_before - now()))::bigint END AS wait_left, "
      "repo_name, github_url, last_error FROM skill_queue ORDER BY position, skill");
  std::vector<QueueRow> out;
  out.reserve(result.size());
  for (std::size_t i = 0; i < result.size(); ++i) {
    QueueRow row;
    row.skill = text(result.at(i, "skill"));
    // The numeric columns read this way must not be NULL: text() would give an empty string and
    // std::stoi would throw.
    row.position = std::stoi(text(result.at(i, "position")));
    row.state = text(result.at(i, "state"));
    row.attempt = std::stoll(text(result.at(i, "attempt")));
    row.max_attempts = std::stoi(text(result.at(i, "max_attempts")));
    row.spent = std::stoi(text(result.at(i, "spent")));
    row.owner = text(result.at(i, "owner"));
    // NULL when the row is not waiting, and the field then keeps its default; the lease time below
    // works the same way.
    if (const auto& wait = result.at(i, "wait_left")) row.wait_left_s = std::stoll(*wait);
    if (const auto& left = result.at(i, "lease_left")) row.lease_left_s = std::stoll(*left);
    row.repo_name = text(result.at(i, "repo_name"));
    row.github_url = text(result.at(i, "github_url"));
    row.last_error = text(result.at(i, "last_error"));
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace quorvane::agent
