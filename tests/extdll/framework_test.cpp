// The plug-in as the framework's configuration code uses it: bound through the contract by the
// framework's loader, its device part placed in the channel record views.
#include "framework/config/chantype.h"
#include "framework/config/ex_contract.h"
#include "framework/config/extload.h"
#include "typedata/structs/structs.h"
#include "typedata/util/typed_mem.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

const char kMtype[] = "TEMPORARY";

std::string ext_ItemText(const StructsType* type, const char* item, const void* data) {
  char* s = structs_ItemToText(type, item, data, kMtype);
  if (!s) return "<null>";
  std::string out = s;
  typed_mem_Release(kMtype, s);
  return out;
}

const StructsType* ext_FieldType(const StructsType* view, const char* name) {
  for (auto* f = static_cast<const StructsField*>(view->args[0].ptr); f->name; ++f)
    if (strcmp(f->name, name) == 0) return f->type;
  return nullptr;
}

TEST(ExWithFramework, ValueTypeIsAnElementOfTheChannelRecord) {
  std::string folder = std::string(getenv("KSV_CURRENT_CONFIG")) + "/tarix_2";
  void* module = ex_LoadExtensionDll(folder.c_str());
  ASSERT_NE(module, nullptr);
  ExFunctions ex;
  ex_Bind(module, &ex);
  EXPECT_EQ(ex.DoXml, nullptr);
  EXPECT_EQ(ex.Decorate_Channel_Hw, nullptr);
  ASSERT_NE(ex.Get_Channel_Hw_Type, nullptr);

  // Analogue view: the value type at 188.
  ChannelRecord ai{};
  ai.bytes[CHAN_A(type)] = CHAN_KIND_AI;
  ai.bytes[CHAN_A(device)] = 8;
  const StructsType* part = chtype_SetDevicePart(CHAN_KIND_AI, ex.Get_Channel_Hw_Type(0, 0, &ai));
  ASSERT_NE(part, nullptr);
  EXPECT_STREQ(part->name, "structure");
  StructsType* view = chtype_View(CHAN_KIND_AI);
  EXPECT_EQ(ext_ItemText(view, "Analogue.Value Type", &ai),
            "Current in Amps Flowing to Sensor TED or Res HtrLow");
  char ebuf[128] = "";
  ASSERT_EQ(structs_ItemFromText(view, "Analogue.Value Type", "sensor temperature", &ai, ebuf,
                                 sizeof ebuf), 0) << ebuf;
  EXPECT_EQ(ai.bytes[CHAN_A(device)], 1);

  // Digital view: the value type at 192.
  ChannelRecord dout{};
  dout.bytes[CHAN_D(type)] = CHAN_KIND_DO;
  chtype_SetDevicePart(CHAN_KIND_DO, ex.Get_Channel_Hw_Type(3, 0, &dout));
  StructsType* dview = chtype_View(CHAN_KIND_DO);
  ASSERT_EQ(structs_ItemFromText(dview, "Digital.Value Type", "Ramp Active", &dout, ebuf,
                                 sizeof ebuf), 0) << ebuf;
  EXPECT_EQ(dout.bytes[CHAN_D(device)], 2);
  EXPECT_EQ(ext_ItemText(dview, "Digital.Value Type", &dout), "Ramp Active");

  // Counter inputs keep the framework's default description.
  ChannelRecord ci{};
  ci.bytes[CHAN_A(type)] = CHAN_KIND_CI;
  EXPECT_EQ(chtype_SetDevicePart(CHAN_KIND_CI, ex.Get_Channel_Hw_Type(4, 0, &ci)),
            &AnaloguePartType);

  // Unloading drops the plug-in's records from the views first.
  ex_Unload(module);
  EXPECT_EQ(ext_FieldType(chtype_View(CHAN_KIND_AI), "Analogue"), &AnaloguePartType);
  EXPECT_EQ(ext_FieldType(chtype_View(CHAN_KIND_DO), "Digital"), &DigitalPartType);
}

}  // namespace
