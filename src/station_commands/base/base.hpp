#pragma once

// Everything the station-command operations share.
#include "station_commands/base/command_error.hpp"
#include "station_commands/base/test_audit.hpp"
#include "station_commands/base/test_page.hpp"
#include "station_commands/base/test_printer.hpp"
#include "station_commands/base/usb_queue_cleanup.hpp"
