// token_dispatch_batch [--esco CODE] [--dry-run] [--shard I/N]: two passes, pending then failed top-ups.
#include "jobs/fleet_main.hpp"

int main(int argc, char** argv) { return meterops::jobs::token_dispatch_batch_main(argc, argv); }
