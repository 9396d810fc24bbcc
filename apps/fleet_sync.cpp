// fleet_sync --freq hourly|daily|12hourly [--esco CODE] [--shard I/N]
#include "jobs/fleet_main.hpp"

int main(int argc, char** argv) { return meterops::jobs::fleet_sync_main(argc, argv); }
