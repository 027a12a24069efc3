// acgate's configuration file (TOML): the gateway's settings and its meters.
//
//   database = "/var/lib/acgate/acmeter.sqlite"
//   topic_prefix = "acmeter"
//   interval = 10
//   [mqtt]
//   broker = "localhost"
//   [[meter]]
//   port = "/dev/serial/by-id/usb-FTDI_FT232R-if00-port0"
//   id = "kitchen"
//
// Every key and its type is checked; a key that is not known is an error too, so that a
// misspelt setting is not silently left at its default.
#pragma once

#include <string>

#include "gateway/options.h"

// Lays the file's settings over `into`. Empty when it loads; otherwise the reason, as
// "FILE:LINE: KEY: what is wrong" (nothing of `into` is then to be used).
std::string loadConfigFile(const std::string& path, GatewayOptions& into);
