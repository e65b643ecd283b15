// Schema writer: an XML Schema for a configuration folder's "config.xml" and one per channel kind
// for the channel files, generated leaf by leaf from the type records, in the folder "SCHEMA"
// beside the configuration folders (the parent of the folder given).
//
// Files: "<parent>/SCHEMA/<code>.xsd" and "<parent>/SCHEMA/<code>_<kind name>.xsd" (the first five
// characters of the driver code, cfg_DriverCode). Both carry the namespace of the files they
// describe (cfg_XmlNamespace) as targetNamespace, with qualified local elements, so that the files
// the savers write validate against them.
//
// Results: 0 when written, or when the WriteXML switch of the folder is "BIN"; -1 with errno and the
// thread's last error 1465 (ERROR_XML_PARSE_ERROR) on failure, the composed XML error text
// ("<device>Creating Schema - <message>") reported to the event log. An item name that is not an XML
// name fails the schema with "<name> ..." and nothing is written. A failed save leaves the old
// schema file as it was.
//
// The channel schema sets the device-part field of the shared channel record views while it
// runs, as the channel loaders and writers do. One thread at a time.
#pragma once

#include "framework/config/xmldoc.h"
#include "typedata/structs/structs.h"

// The schema of config.xml: the save settings, then the leaves of the device record type
// (Ex_Get_Config_Type) when a record is given, then those of the extra block type
// (Ex_Get_Config_Extra_Type) when an extra block is given. user is not used; record and extra
// may be null.
int xsd_WriteConfigSchema(const char* user, const char* folder, const void* record, int size,
                          const void* extra, int esize);
// The schema of the channel file of kind (0..6), for files of up to any number of channels; a
// mixed analogue/digital library (Ex_Get_Mixed_Channel_Type 1) gets a choice of both groups in the
// analogue-input schema. user, records, further and count are not used (callers pass 0 for
// further).
int xsd_WriteChannelSchema(const char* user, const char* folder, int kind, const void* records,
                           int further, int count);
// One xs:element with its xs:simpleType under parent for each leaf of type from leaf index first
// on (limit > 0: only the first limit leaves are considered). The leaves are those of a default
// instance of the type. Returns the wrapper's status after the last leaf (negative on failure, the
// message then prefixed "<leaf> "); -1 for a null document, parent or type, or when the status is
// already negative.
int xsd_AddFields(XmlNode* doc, XmlNode* parent, const StructsType* type, int first, int limit);
