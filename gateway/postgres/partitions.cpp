#include "postgres/partitions.h"

#include <time.h>

#include <cstdio>
#include <vector>

#include "postgres/connection.h"

std::string utcDayBefore(int days) {
  const time_t t = ::time(nullptr) - static_cast<time_t>(days) * 86400;
  tm u{};
  gmtime_r(&t, &u);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", u.tm_year + 1900, u.tm_mon + 1, u.tm_mday);
  return buf;
}

bool PgPartitions::make(PgConnection& c, const std::string& first, const std::string& last, std::string& error) {
  return c.query("SELECT acmeter.make_partitions('" + first + "', '" + last + "')", error);
}

bool PgPartitions::makeAhead(PgConnection& c, std::string& error) {
  known_.clear();
  if (!make(c, utcDayBefore(1), utcDayBefore(-aheadDays), error)) return false;
  for (int d = -1; d <= aheadDays; ++d) known_.insert(utcDayBefore(-d));
  return true;
}

bool PgPartitions::need(PgConnection& c, std::string_view day, std::string& error) {
  if (known_.count(day) > 0) return true;
  const std::string d(day);
  if (!make(c, d, d, error)) return false;
  known_.insert(d);
  return true;
}

bool PgPartitions::expired(std::string_view day) const {
  return retentionDays_ > 0 && day < std::string_view(utcDayBefore(retentionDays_));
}

bool PgPartitions::dropExpired(PgConnection& c, std::string& dropped, std::string& error) {
  if (retentionDays_ <= 0) return true;
  bool locked = false;
  if (!c.query("SELECT pg_try_advisory_lock(7017857716410548483)", error,
               [&](PGresult* r) { locked = PQntuples(r) == 1 && std::string_view(PQgetvalue(r, 0, 0)) == "t"; })) {
    return false;
  }
  if (!locked) return true;
  std::vector<std::pair<std::string, bool>> expired;  // name, detach pending
  bool ok = c.query("SELECT name, pending FROM acmeter.expired_partitions('" + utcDayBefore(retentionDays_) + "')",
                    error, [&](PGresult* r) {
                      for (int i = 0; i < PQntuples(r); ++i)
                        expired.emplace_back(PQgetvalue(r, i, 0), std::string_view(PQgetvalue(r, i, 1)) == "t");
                    });
  for (std::size_t i = 0; ok && i < expired.size(); ++i) {
    const std::string table = "acmeter." + expired[i].first;
    // A detach that was cut off half way is finished instead.
    ok = c.query("ALTER TABLE acmeter.readings DETACH PARTITION " + table +
                     (expired[i].second ? " FINALIZE" : " CONCURRENTLY"),
                 error) &&
         c.query("DROP TABLE " + table, error);
    if (ok) dropped += (dropped.empty() ? "" : ", ") + expired[i].first;
  }
  std::string ignored;
  c.query("SELECT pg_advisory_unlock(7017857716410548483)", ignored);
  return ok;
}
