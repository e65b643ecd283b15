// The suite host's description of a suite: devices with their table codes and device
// configuration, channel tables and each channel's configuration, read from a small text file;
// and what the host writes from it (each device's configuration folder with the binary files).
//
// The file is line based; '#' starts a comment; a value with blanks is quoted ("a b").
//   scan <ms>                     period of the scan requests the host posts (default 1000)
//   device <driver> <number> name=<text> folder=<name> AI=<code> DI=<code> AO=<code> DO=<code>
//          CI=<code> diag=<code> scanrate=<ms> port=<name> saveoutputs=0|1 savebytag=0|1
//          saverate=<ms>
//   table <code> count=<n> [bpc=4|8] [requests]
//   channel <code> <number> type=AI|DI|AO|DO|CI [enable] valuetype=<n> tag=<text> desc=<text>
//          units=<text> [scaling] gain=<f> offset=<f> [reference] sigchange=<f>
//          hialarm=<f> hipri=<n> loalarm=<f> lopri=<n> hiwarn=<f> lowarn=<f> [event]
//          high=<text> low=<text> [alarm] alarmpri=<n>
// bpc defaults to 8 for AI, AO and CI tables and 4 for the others; the kind of a table is the
// one whose code the device lists for it.
#pragma once

#include "framework/config/chanrec.h"
#include "tools/suitestub/suitestub.h"

#include <cstdint>
#include <string>
#include <vector>

struct HostDevice {
  uint32_t scanRate = 1000;
  std::string port = "COM3";
  uint8_t saveOutputs = 0;
  uint8_t saveByTag = 0;
  uint32_t saveRate = 10000;
};

struct HostChannel {
  std::string table;
  uint16_t number = 0;  // 1-based
  ChannelRecord record{};
};

struct HostDesc {
  SuiteDesc suite;
  std::vector<HostDevice> devices;  // parallel to suite.devices
  std::vector<HostChannel> channels;
  uint32_t scanPeriod = 1000;
};

// Parses a description. false with a message naming the line on a mistake.
bool host_ParseDesc(const std::string& text, HostDesc* out, std::string* error);
bool host_LoadDesc(const std::string& path, HostDesc* out, std::string* error);

// The 704-byte DeviceConfig of a device: ScanRate (u32) then the 6-character port.
std::string host_DeviceConfig(const HostDevice& d);
// The ChannelKind of a table code for the description's devices; -1 when no device lists it.
int host_TableKind(const HostDesc& d, const std::string& code);

// Writes every device's folder below root: "config", "saveconfig" and one binary channel file
// per listed table (stamp and every channel's record). 0, or -1 with errno.
int host_WriteConfig(const HostDesc& d, const std::string& root);
