// The readings' day partitions on the server: made ahead of the readings that need them, and
// dropped whole once older than the retention.
#pragma once

#include <set>
#include <string>
#include <string_view>

class PgConnection;

// Today's UTC date less `days`, as YYYY-MM-DD.
std::string utcDayBefore(int days);

class PgPartitions {
 public:
  // Days made ahead of today (UTC), and the one before.
  static constexpr int aheadDays = 2;

  // Readings of days before today less `retentionDays` are neither kept nor stored anew; 0:
  // every reading is kept.
  explicit PgPartitions(int retentionDays) : retentionDays_(retentionDays) {}

  // The partitions from yesterday to aheadDays from now; the set of known days starts again
  // (a new connection).
  bool makeAhead(PgConnection& c, std::string& error);
  // The partition of `day` (YYYY-MM-DD), unless known to be there.
  bool need(PgConnection& c, std::string_view day, std::string& error);
  // A reading of `day` (YYYY-MM-DD) is older than the retention.
  bool expired(std::string_view day) const;

  // Drops the partitions that hold only readings older than the retention and whose readings
  // are all folded into the rollups: each detached CONCURRENTLY (no lock that waits for the
  // inserts of other partitions), then dropped. One gateway at a time (an advisory lock);
  // `dropped` says which.
  bool dropExpired(PgConnection& c, std::string& dropped, std::string& error);

 private:
  bool make(PgConnection& c, const std::string& first, const std::string& last, std::string& error);

  int retentionDays_;
  std::set<std::string, std::less<>> known_;
};
