// credit_mode_sweep --esco CODE [--dry-run] [--shard I/N]: switch prepayment mode off on an ESCO's meters.
#include "jobs/fleet_main.hpp"

int main(int argc, char** argv) { return meterops::jobs::credit_mode_sweep_main(argc, argv); }
