// The sink's schema on the server (acmeter): made by the first gateway, checked by the others,
// and this gateway's row in it.
#pragma once

#include <string>

#include "postgres/connection.h"

// The schema version this program creates; a database of a newer one is left alone.
inline constexpr int pgSchemaVersion = 2;

// The schema made or checked, and this gateway's row; one transaction. Then the temporary
// table acmeter_incoming, which a batch the server may already hold goes through.
bool prepareSchema(PgConnection& c, const PgSettings& s, std::string& error);
