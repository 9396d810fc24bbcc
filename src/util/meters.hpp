// What the meter registry says about a meter's model (util::meter_model and
// friends), built in src/db/ beside the database client it reads through.
#pragma once

#include "db/meters.hpp"
