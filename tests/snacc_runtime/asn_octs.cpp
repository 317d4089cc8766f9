// The test-only Snacc runtime: AsnType, the base of every message, and AsnOcts, the OCTET STRING
// that holds the key texts, with the printing helpers their Print calls (asn-type.h,
// asn-octs.h, print.h). Octets are always owned, always followed by a zero byte that Len() does
// not count, and released with delete[]. An object is used by one thread at a time.
#include <asn-incl.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

unsigned short int indentG = 0;
unsigned short int stdIndentG = 4;

void Indent(std::ostream& os, unsigned short int i)
{
    for (; i > 0; --i) {
        os << ' ';
    }
}

std::ostream& operator<<(std::ostream& os, const AsnType& a)
{
    a.Print(os);
    return os;
}

// AsnType's own members are never called for the key messages: each class overrides them.
AsnType::~AsnType() = default;

AsnType* AsnType::Clone() const
{
    std::abort();
}

void AsnType::BDec(AsnBuf&, AsnLen&, jmp_buf)
{
    std::abort();
}

AsnLen AsnType::BEnc(AsnBuf&)
{
    std::abort();
}

void AsnType::Print(std::ostream&) const
{
    std::abort();
}

namespace {

// A new block of `len` bytes copied from `str` (which may be null when `len` is 0), zero ended.
char* copyOctets(const char* str, std::size_t len)
{
    char* octs = new char[len + 1];
    if (len != 0) {
        std::memcpy(octs, str, len);
    }
    octs[len] = '\0';
    return octs;
}

}  // namespace

AsnOcts::~AsnOcts()
{
    delete[] octs;
}

AsnType* AsnOcts::Clone() const
{
    return new AsnOcts;
}

void AsnOcts::Set(const char* str, size_t len)
{
    octetLen = len;
    octs = copyOctets(str, len);
}

void AsnOcts::Set(const AsnOcts& o)
{
    if (&o != this) {
        Set(o.octs, o.octetLen);
    }
}

void AsnOcts::Set(const char* str)
{
    Set(str, std::strlen(str));
}

void AsnOcts::ReSet(const char* str, size_t len)
{
    char* old = octs;
    Set(str, len);
    delete[] old;
}

void AsnOcts::ReSet(const AsnOcts& o)
{
    if (&o != this) {
        ReSet(o.octs, o.octetLen);
    }
}

void AsnOcts::ReSet(const char* str)
{
    ReSet(str, std::strlen(str));
}

int AsnOcts::OctsEquiv(const AsnOcts& o) const
{
    return octetLen == o.octetLen && (octetLen == 0 || std::memcmp(octs, o.octs, octetLen) == 0);
}

AsnLen AsnOcts::BEncContent(AsnBuf& b)
{
    b.PutSegRvs(octs, octetLen);
    return octetLen;
}

AsnLen AsnOcts::BEnc(AsnBuf& b)
{
    AsnLen l = BEncContent(b);
    l += BEncDefLen(b, l);
    b.PutByteRvs(UNIV | PRIM | OCTETSTRING_TAG_CODE);
    return l + 1;
}

void AsnOcts::BDecContent(AsnBuf& b, AsnTag tagId, AsnLen elmtLen, AsnLen& bytesDecoded,
                          jmp_buf env)
{
    if (TAG_IS_CONS(tagId)) {
        BDecConsOcts(b, elmtLen, bytesDecoded, env);
        return;
    }
    if (elmtLen == INDEFINITE_LEN) {
        longjmp(env, -10);
    }
    delete[] octs;
    octs = new char[elmtLen + 1];
    octetLen = elmtLen;
    if (b.CopyOut(octs, elmtLen) != elmtLen || b.ReadError()) {
        longjmp(env, -11);
    }
    octs[elmtLen] = '\0';
    bytesDecoded += elmtLen;
}

void AsnOcts::BDec(AsnBuf& b, AsnLen& bytesDecoded, jmp_buf env)
{
    const AsnTag tag = BDecTag(b, bytesDecoded, env);
    if (tag != MAKE_TAG_ID(UNIV, PRIM, OCTETSTRING_TAG_CODE) &&
        tag != MAKE_TAG_ID(UNIV, CONS, OCTETSTRING_TAG_CODE)) {
        longjmp(env, -12);
    }
    const AsnLen elmtLen = BDecLen(b, bytesDecoded, env);
    BDecContent(b, tag, elmtLen, bytesDecoded, env);
}

// A constructed OCTET STRING: its primitive pieces, in order, nested to any depth, appended to
// the octets as they are read, so that the destructor releases them also after a longjmp.
void AsnOcts::BDecConsOcts(AsnBuf& b, AsnLen elmtLen, AsnLen& bytesDecoded, jmp_buf env)
{
    delete[] octs;
    octs = copyOctets(nullptr, 0);
    octetLen = 0;
    FillBitStringStk(b, elmtLen, bytesDecoded, env);
}

void AsnOcts::FillBitStringStk(AsnBuf& b, AsnLen elmtLen0, AsnLen& bytesDecoded, jmp_buf env)
{
    AsnLen read = 0;
    while (elmtLen0 == INDEFINITE_LEN || read < elmtLen0) {
        const AsnTag tag = BDecTag(b, read, env);
        if (tag == EOC_TAG_ID && elmtLen0 == INDEFINITE_LEN) {
            // The end-of-contents octets: the second is read and counted, whatever it is.
            b.GetByte();
            ++read;
            break;
        }
        const AsnLen pieceLen = BDecLen(b, read, env);
        if (tag == MAKE_TAG_ID(UNIV, PRIM, OCTETSTRING_TAG_CODE) && pieceLen != INDEFINITE_LEN) {
            size_t got = pieceLen;
            const char* piece = b.GetSeg(&got);
            if (got != pieceLen) {
                longjmp(env, -13);
            }
            char* grown = new char[octetLen + pieceLen + 1];
            std::memcpy(grown, octs, octetLen);
            std::memcpy(grown + octetLen, piece, pieceLen);
            grown[octetLen + pieceLen] = '\0';
            delete[] octs;
            octs = grown;
            octetLen += pieceLen;
            read += pieceLen;
        } else if (tag == MAKE_TAG_ID(UNIV, CONS, OCTETSTRING_TAG_CODE)) {
            FillBitStringStk(b, pieceLen, read, env);
        } else {
            longjmp(env, -14);
        }
    }
    bytesDecoded += read;
}

void AsnOcts::Print(std::ostream& os) const
{
    // As an ASN.1 hexadecimal value, then the bytes as text in a comment: a space for white
    // space, a dot for any other byte that does not print.
    static const char kDigits[] = "0123456789abcdef";
    os << "'";
    for (size_t i = 0; i < octetLen; ++i) {
        const unsigned char byte = static_cast<unsigned char>(octs[i]);
        os << kDigits[byte >> 4] << kDigits[byte & 0x0f];
    }
    os << "'H  -- \"";
    for (size_t i = 0; i < octetLen; ++i) {
        const unsigned char byte = static_cast<unsigned char>(octs[i]);
        os << (std::isprint(byte) ? octs[i] : std::isspace(byte) ? ' ' : '.');
    }
    os << "\" --";
}
