#include "framework/config/xsd.h"

#include "platform/winerr.h"

int xsd_AddFields(XmlNode*, XmlNode*, const StructsType*, int, int) { return -1; }

int xsd_WriteConfigSchema(const char*, const char*, const void*, int, const void*, int) {
  return os_Fail(winerr::XML_PARSE_ERROR);
}

int xsd_WriteChannelSchema(const char*, const char*, int, const void*, int, int) {
  return os_Fail(winerr::XML_PARSE_ERROR);
}
