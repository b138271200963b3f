/*
 * Checks three record types as plain values: CloudProxyInfo's validity check,
 * EPrintSettings::reset, and CloudPrinterInfo's digests and equality. CloudPrinterInfo recomputes
 * tags_hash on each AddTag and caps_hash on each SetCapabilities, so these tests build records
 * through those calls and compare the digests with the two constants. Equality is probed one field
 * at a time through member pointers, which pins down exactly which fields it compares.
 */
#include <gtest/gtest.h>

#include "service/CloudPrinterInfo.h"
#include "service/CloudProxyInfo.h"
#include "service/EPrintSettings.h"

namespace {

// Digests of the connector's MD5 variant (not standard MD5).
const char kDigestOfEmpty[] = "e4c23762ff86027bed2823a2b4c59f3a";
const char kDigestOfAbc[] = "7999dc759881fcaae8da648c8e4c9ec6";

TEST(CloudProxyInfo, ValidOnlyWithAllFiveStrings) {
  const aio::CloudProxyInfo full{"https://cloud/", "user", "print", "xmpp", "proxy"};
  EXPECT_TRUE(full.IsValid());
  EXPECT_FALSE(aio::CloudProxyInfo().IsValid());
  // Each pass clears exactly one of the five strings in a copy of the full record, so a check that
  // ignored any one field would fail here; the pointer array must name the same five members.
  for (int missing = 0; missing < 5; ++missing) {
    aio::CloudProxyInfo info = full;
    std::string* fields[] = {&info.service_url, &info.user_id, &info.print_token, &info.xmpp_token,
                             &info.proxy_id};
    fields[missing]->clear();
    EXPECT_FALSE(info.IsValid()) << "field " << missing;
  }
}

TEST(EPrintSettings, ResetRestoresDefault) {
  aio::EPrintSettings settings{"queue", "id", true, true, "a@b.c", "2026-12-12"};
  settings.reset();
  EXPECT_EQ("", settings.printer_name);
  EXPECT_EQ("", settings.printer_id);
  EXPECT_FALSE(settings.enabled);
  EXPECT_FALSE(settings.is_default);
  EXPECT_EQ("", settings.email_address);
  EXPECT_EQ("", settings.enabled_time);
}

TEST(CloudPrinterInfo, TagsHashIsDigestOfNamesAndValuesInByteOrder) {
  CloudPrinterInfo printer;
  EXPECT_EQ("", printer.tags_hash);  // not the digest of the empty text
  printer.AddTag("b", "c");
  printer.AddTag("a", "");  // sorts first: the hashed text is "a" "" "b" "c"
  EXPECT_EQ(kDigestOfAbc, printer.tags_hash);

  CloudPrinterInfo replaced;
  replaced.AddTag("ab", "old");
  replaced.AddTag("ab", "c");  // same name: value replaced, hash over the whole map again
  EXPECT_EQ(1u, replaced.tags.size());
  EXPECT_EQ(kDigestOfAbc, replaced.tags_hash);

  CloudPrinterInfo upper_first;  // byte order puts "Z" before "a"
  upper_first.AddTag("a", "bc");
  upper_first.AddTag("Z", "");
  // The hashed text here is "Z" "" "a" "bc", which is not the text behind kDigestOfAbc, so the
  // digests must differ.
  EXPECT_NE(kDigestOfAbc, upper_first.tags_hash);
}

TEST(CloudPrinterInfo, CapabilitiesCarryTheirDigestDefaultsDoNot) {
  CloudPrinterInfo printer;
  printer.SetCapabilities("abc", "application/vnd.cups-ppd");
  EXPECT_EQ(kDigestOfAbc, printer.caps_hash);
  EXPECT_EQ("application/vnd.cups-ppd", printer.caps_mime_type);
  // Empty capabilities still get a digest, that of the empty text, unlike the empty tags_hash of a
  // record with no tags.
  printer.SetCapabilities("", "");
  EXPECT_EQ(kDigestOfEmpty, printer.caps_hash);
  // SetDefaults stores its text but leaves caps_hash as the last SetCapabilities call set it.
  printer.SetDefaults("{}", "application/json");
  EXPECT_EQ("{}", printer.defaults);
  EXPECT_EQ(kDigestOfEmpty, printer.caps_hash);
}

TEST(CloudPrinterInfo, EqualityComparesOnlyWhatTheCloudKeeps) {
  CloudPrinterInfo built;
  built.id = "p1";
  built.proxy_id = "proxy";
  built.name = "Queue";
  built.description = "desc";
  built.status = "online";
  built.SetCapabilities("*PPD-Adobe", "application/vnd.cups-ppd");
  built.SetDefaults("defaults", "text/plain");
  built.AddTag("location", "Hall");

  // As the printer list gives it back: documents and tags map empty.
  CloudPrinterInfo listed;
  listed.id = built.id;
  listed.proxy_id = built.proxy_id;
  listed.name = built.name;
  listed.description = built.description;
  listed.status = built.status;
  listed.caps_hash = built.caps_hash;
  listed.tags_hash = built.tags_hash;
  // listed has no capabilities, defaults or tags map, only the two digests, yet it must compare
  // equal to built.
  EXPECT_TRUE(built == listed);

  CloudPrinterInfo other_defaults = built;
  other_defaults.SetDefaults("changed", "application/other");
  EXPECT_TRUE(built == other_defaults);

  // These seven members are the ones the operator must compare: appending "x" to any one of them
  // must make == false and != true.
  const std::vector<std::string CloudPrinterInfo::*> compared = {
      &CloudPrinterInfo::id,     &CloudPrinterInfo::proxy_id,  &CloudPrinterInfo::name,
      &CloudPrinterInfo::description, &CloudPrinterInfo::status, &CloudPrinterInfo::caps_hash,
      &CloudPrinterInfo::tags_hash};
  for (auto field : compared) {
    CloudPrinterInfo changed = built;
    changed.*field += "x";
    EXPECT_FALSE(built == changed);
    EXPECT_TRUE(built != changed);
  }
}

}  // namespace
