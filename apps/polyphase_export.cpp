// polyphase_export --serial S --folder DIR (--day D | --start-day D --end-day D) [--include-statuses]
#include "jobs/fleet_main.hpp"

int main(int argc, char** argv) { return meterops::jobs::polyphase_export_main(argc, argv); }
