// wallet_floor_job: report meters whose balance is below their wallet floor.
#include "jobs/fleet_main.hpp"

int main(int argc, char** argv) { return meterops::jobs::wallet_floor_job_main(argc, argv); }
