// clock_drift_repair [--esco CODE] [--dry-run] [--shard I/N]: write the clocks of drifted meters.
#include "jobs/fleet_main.hpp"

int main(int argc, char** argv) { return meterops::jobs::clock_drift_repair_main(argc, argv); }
