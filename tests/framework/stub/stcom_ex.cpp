// A test extension library for the statistics: it names the port COM1 whatever the device.
#include <cstring>

extern "C" __attribute__((visibility("default"))) void Ex_Get_Config_Port(void* rec, int size,
                                                                          char* buf) {
  (void)rec;
  if (size > 0) {
    strncpy(buf, "COM1", static_cast<size_t>(size) - 1);
    buf[size - 1] = 0;
  }
}
