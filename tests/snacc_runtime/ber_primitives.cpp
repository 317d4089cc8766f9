// The test-only Snacc runtime: BER tags, lengths and end-of-contents octets, as the generated key
// messages call them (asn-tag.h, asn-len.h). An error leaves through longjmp(env, code), as in
// Snacc's own runtime. Stateless; safe from any thread on buffers of its own.
#include <asn-incl.h>

namespace {

// Long-form tag numbers take at most this many bytes after the first, so that the tag fits AsnTag.
constexpr unsigned kMaxTagBytes = sizeof(AsnTag);

}  // namespace

AsnTag BDecTag(AsnBuf& b, AsnLen& bytesDecoded, jmp_buf env)
{
    const unsigned char first = b.GetByte();
    AsnTag tag = static_cast<AsnTag>(first) << ((kMaxTagBytes - 1) * 8);
    ++bytesDecoded;
    if ((first & 0x1f) == 0x1f) {
        // Long form: the number follows in base-128 bytes, each but the last with bit 8 set.
        unsigned index = 2;
        unsigned char next = 0;
        do {
            if (index > kMaxTagBytes) {
                longjmp(env, -1);
            }
            next = b.GetByte();
            tag |= static_cast<AsnTag>(next) << ((kMaxTagBytes - index) * 8);
            ++bytesDecoded;
            ++index;
        } while ((next & 0x80) != 0 && !b.ReadError());
    }
    if (b.ReadError()) {
        longjmp(env, -2);
    }
    return tag;
}

AsnLen BDecLen(AsnBuf& b, AsnLen& bytesDecoded, jmp_buf env)
{
    const unsigned char first = b.GetByte();
    ++bytesDecoded;
    if (b.ReadError()) {
        longjmp(env, -3);
    }
    if (first < 0x80) {
        return first;
    }
    if (first == 0x80) {
        return INDEFINITE_LEN;
    }
    const unsigned count = first & 0x7f;
    if (count > sizeof(AsnLen)) {
        longjmp(env, -4);
    }
    AsnLen length = 0;
    for (unsigned i = 0; i < count; ++i) {
        length = (length << 8) | b.GetByte();
    }
    bytesDecoded += count;
    if (b.ReadError()) {
        longjmp(env, -5);
    }
    return length;
}

AsnLen BEncDefLen(AsnBuf& b, AsnLen len)
{
    if (len < 0x80) {
        b.PutByteRvs(static_cast<unsigned char>(len));
        return 1;
    }
    // Long form: the fewest big-endian bytes, after 0x80 | their count.
    AsnLen count = 0;
    for (AsnLen rest = len; rest != 0; rest >>= 8) {
        b.PutByteRvs(static_cast<unsigned char>(rest & 0xff));
        ++count;
    }
    b.PutByteRvs(static_cast<unsigned char>(0x80 | count));
    return count + 1;
}

AsnLen BEncEoc(AsnBuf& b)
{
    b.PutByteRvs(0);
    b.PutByteRvs(0);
    return 2;
}

void BDecEoc(AsnBuf& b, AsnLen& bytesDecoded, jmp_buf env)
{
    const unsigned char first = b.GetByte();
    const unsigned char second = b.GetByte();
    if (first != 0 || second != 0 || b.ReadError()) {
        longjmp(env, -6);
    }
    bytesDecoded += 2;
}
