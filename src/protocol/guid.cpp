/*
 * Converts a CGuid between its field form, the 16-byte big-endian wire form and the 32-digit
 * hexadecimal text form, and supplies its equality and ordering. Encode and Decode go through the
 * stream writer and reader, while ToWire and FromWire work on a raw 16-byte array laid out at the
 * same offsets.
 */
#include "protocol/guid.h"

#include <cstdio>
#include <tuple>

#include "base/hex_digit.h"
#include "protocol/wire_io.h"

namespace {

// Reads `digits` hexadecimal digits; false on any other character.
bool ParseHex(const char* text, int digits, uint32_t& out) {
  // Each digit shifts four bits in, so eight digits fill exactly 32 bits; for example "00A1" gives
  // 0xA1.
  uint32_t v = 0;
  for (int i = 0; i < digits; ++i) {
    int d = HexDigitValue(text[i]);
    if (d < 0) return false;
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  out = v;
  return true;
}

}  // namespace

bool CGuid::IsZero() const {
  return instance == 0 && isp == 0 && city == 0 && postcode == 0 && publicIp == 0 &&
         privateIp == 0;
}

void CGuid::Encode(WireWriter& out) const {
  out.U16(instance);
  out.U16(isp);
  out.U16(city);
  out.U16(postcode);
  out.U32(publicIp);
  out.U32(privateIp);
}

bool CGuid::Decode(WireReader& in) {
  // Take returns null when fewer than 16 bytes remain, and the guid is then left untouched.
  const uint8_t* p = in.Take(kWireSize);
  if (p == nullptr) return false;
  FromWire(p);
  return true;
}

// Offsets 0, 2, 4 and 6 hold the u16 fields and 8 and 12 the addresses, the same order Encode
// writes, so both forms agree.
void CGuid::ToWire(uint8_t out[kWireSize]) const {
  StoreBe16(out, instance);
  StoreBe16(out + 2, isp);
  StoreBe16(out + 4, city);
  StoreBe16(out + 6, postcode);
  StoreBe32(out + 8, publicIp);
  StoreBe32(out + 12, privateIp);
}

void CGuid::FromWire(const uint8_t in[kWireSize]) {
  instance = LoadBe16(in);
  isp = LoadBe16(in + 2);
  city = LoadBe16(in + 4);
  postcode = LoadBe16(in + 6);
  publicIp = LoadBe32(in + 8);
  privateIp = LoadBe32(in + 12);
}

std::string CGuid::ToString() const {
  char text[kTextSize + 1];
  std::snprintf(text, sizeof(text), "%04X%04X%04X%04X%08X%08X", instance, isp, city, postcode,
                publicIp, privateIp);
  // Each field fits its width (4 digits for a u16, 8 for a u32), so the text is always exactly 32
  // characters.
  return std::string(text, kTextSize);
}

int CGuid::FromString(const char* text) {
  if (text == nullptr) return -1;
  // Checked digit by digit, so a shorter text stops at its terminator.
  for (size_t i = 0; i < kTextSize; ++i) {
    if (HexDigitValue(text[i]) < 0) return -1;
  }
  // Every digit was checked above, so these ParseHex calls cannot fail and no field changes until
  // all six values are known.
  uint32_t v[6] = {};
  ParseHex(text, 4, v[0]);
  ParseHex(text + 4, 4, v[1]);
  ParseHex(text + 8, 4, v[2]);
  ParseHex(text + 12, 4, v[3]);
  ParseHex(text + 16, 8, v[4]);
  ParseHex(text + 24, 8, v[5]);
  instance = static_cast<uint16_t>(v[0]);
  isp = static_cast<uint16_t>(v[1]);
  city = static_cast<uint16_t>(v[2]);
  postcode = static_cast<uint16_t>(v[3]);
  publicIp = v[4];
  privateIp = v[5];
  return 0;
}

bool operator==(const CGuid& a, const CGuid& b) {
  return a.isp == b.isp && a.city == b.city && a.postcode == b.postcode &&
         a.publicIp == b.publicIp && a.privateIp == b.privateIp;
}

bool operator<(const CGuid& a, const CGuid& b) {
  return std::tie(a.isp, a.postcode, a.city, a.publicIp, a.privateIp, a.instance) <
         std::tie(b.isp, b.postcode, b.city, b.publicIp, b.privateIp, b.instance);
}
