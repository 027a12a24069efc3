#include "postgres/conninfo.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

std::string oneLine(const char* message) {
  std::string s = message ? message : "";
  for (char& c : s) {
    if (c == '\n' || c == '\t' || c == '\r') c = ' ';
  }
  while (!s.empty() && s.back() == ' ') s.pop_back();
  std::string out;
  for (char c : s) {
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out += c;
  }
  return out.empty() ? "unknown failure" : out;
}

int connectTimeoutOf(PGconn* c) {
  int seconds = pgConnectTimeoutS;
  PQconninfoOption* options = PQconninfo(c);
  for (PQconninfoOption* o = options; o && o->keyword; ++o) {
    if (std::string_view(o->keyword) == "connect_timeout" && o->val && *o->val) {
      seconds = std::atoi(o->val);
      if (seconds <= 0) seconds = pgConnectTimeoutS;
      else seconds = std::max(seconds, 2);  // as libpq takes it
    }
  }
  PQconninfoFree(options);
  return seconds;
}

bool checkConninfo(const std::string& conninfo, std::string& error) {
  char* message = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &message);
  if (options == nullptr) {
    error = oneLine(message ? message : "cannot parse the connection string");
    if (message) PQfreemem(message);
    return false;
  }
  std::string secret;
  for (PQconninfoOption* o = options; o->keyword; ++o) {
    const std::string_view key(o->keyword);
    if ((key == "password" || key == "sslpassword") && o->val && secret.empty()) secret = key;
  }
  PQconninfoFree(options);
  if (secret == "password") {
    error = "the connection string holds a password, which would be readable where the string is (the command "
            "line, the configuration file); give it in a password file, or in PGPASSFILE or ~/.pgpass";
    return false;
  }
  if (!secret.empty()) {
    // The client key's passphrase: as readable as a password where the string is.
    error = "the connection string holds an sslpassword (the client key's passphrase), which would be readable "
            "where the string is (the command line, the configuration file); use a key without a passphrase, "
            "readable by acgate alone";
    return false;
  }
  return true;
}
