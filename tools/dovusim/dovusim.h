// The DOVU controller simulator: serves a pseudo-terminal, streams status packets at its own
// rate, takes command frames and applies them to a small model of the controller, and can be
// told over a control socket to go silent, send packets in pieces, corrupt or delay them.
#pragma once

#include <cstdint>
#include <string>

// The controller's model and the simulator's settings (the command line sets them).
struct DovusimModel {
  int active = 0;          // activation state (packet byte 1)
  int mode = 0;            // thermo or cryo mode (byte 23)
  int present = 1;         // sensor present (byte 0)
  int manual = 0;          // activation state changed manually (byte 20)
  int setPoint = 25;       // degrees, -199..100 (bytes 6-7 carry it + 199)
  double temperature = 20.0;  // sensor temperature, degrees (bytes 4-5)
  double ambient = 20.0;   // where the sensor drifts while inactive
  double slew = 1.0;       // degrees per second towards the set point (or the ambient)
  int heater = 7;          // raw heater current (byte 19)
};

// The raw sensor value of a temperature, as the controller's scale codes it
// (raw / 4096 x 349 - 199), rounded and clamped to 16 bits.
uint16_t dovusim_SensorRaw(double temperature);

// Runs the simulator program (command line of dovusim --help); returns the exit status.
int dovusim_Main(int argc, char** argv);
