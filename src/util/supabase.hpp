// The database client the jobs, syncers and tools use (util::Client,
// util::supa_client and the query chains). It is built in src/db/, its own
// library (libpq, libcurl); code above the client includes this header.
#pragma once

#include "db/client.hpp"
