/*
 * Builds small PDF files as plain text and re-saves existing ones encrypted through qpdf. Object
 * bodies are collected as strings, often made by the helpers for streams, images and text, and
 * writing joins them while noting the byte offset of each for the cross-reference table. Nothing
 * checks that the bodies are valid PDF, so a test can write odd structures on purpose.
 */
#include "testsupport/pdf_fixtures.h"

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>

#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace fixtures {

int RawPdf::add(std::string body) {
    m_objects.push_back(std::move(body));
    // Numbers start at 1, so the size after the push is the new object's number.
    return static_cast<int>(m_objects.size());
}

void RawPdf::set(int number, std::string body) {
    // Lets a test fill in an object that others already refer to. With two objects, setting number
    // 5 leaves 3 and 4 as empty bodies until they are set. Numbers must be 1 or more.
    if (number > static_cast<int>(m_objects.size())) m_objects.resize(number);
    m_objects[number - 1] = std::move(body);
}

void RawPdf::write(const std::filesystem::path& path) const {
    std::string out = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < m_objects.size(); ++i) {
        // Taken before the object is appended, so it points at the first digit of "1 0 obj". The
        // header is 15 bytes long, which makes 15 the first offset.
        offsets.push_back(out.size());
        out += std::to_string(i + 1) + " 0 obj\n" + m_objects[i] + "\nendobj\n";
    }
    std::size_t xref = out.size();
    // The table also lists object 0, the head of the free list, hence the count of one more than
    // the objects held.
    out += "xref\n0 " + std::to_string(m_objects.size() + 1) + "\n0000000000 65535 f \n";
    for (std::size_t offset : offsets) {
        char line[32];
        // The format wants entries of exactly 20 bytes, so the space before the newline counts.
        // Offset 15 becomes "0000000015 00000 n".
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
        out += line;
    }
    out += "trailer\n<< /Size " + std::to_string(m_objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    std::ofstream file(path, std::ios::binary);
    file << out;
    if (!file) throw std::runtime_error("could not write " + path.string());
}

std::string ref(int number) { return std::to_string(number) + " 0 R"; }

std::string stream(const std::string& dict_entries, const std::string& data) {
    // The length covers data alone; the newline before endstream is not part of it.
    return "<< " + dict_entries + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
}

std::string image_xobject(long long width, long long height) {
    return stream("/Type /XObject /Subtype /Image /Width " + std::to_string(width) + " /Height " +
                      std::to_string(height) + " /ColorSpace /DeviceGray /BitsPerComponent 8",
                  "x");
}

std::string text_content(const std::vector<std::string>& lines) {
    std::string content = "BT /F1 12 Tf 72 760 Td 14 TL\n";
    for (const auto& line : lines) {
        std::string escaped;
        for (char c : line) {
            // Parentheses delimit a PDF string and a backslash escapes, so "f(x)" is written as
            // "f\(x\)".
            if (c == '(' || c == ')' || c == '\\') escaped += '\\';
            escaped += c;
        }
        content += "(" + escaped + ") Tj T*\n";
    }
    return content + "ET";
}

void encrypt_pdf(const std::filesystem::path& in, const std::filesystem::path& out, const std::string& password) {
    QPDF pdf;
    pdf.processFile(in.c_str());
    QPDFWriter writer(pdf, out.c_str());
    // The same password serves as user and owner password.
    writer.setR6EncryptionParameters(password.c_str(), password.c_str(), true, true, true, true, true, true,
                                     qpdf_r3p_full, true);
    // qpdf still reads objects from the input while writing, so in and out must be different
    // files.
    writer.write();
}

void encrypt_pdf_for_anyone(const std::filesystem::path& in, const std::filesystem::path& out,
                            const std::string& owner_password, Cipher cipher) {
    QPDF pdf;
    pdf.processFile(in.c_str());
    QPDFWriter writer(pdf, out.c_str());
    const char* owner = owner_password.c_str();
    // Each cipher has its own setter because the encryption revision fixes the algorithm and key
    // length. Revision 4 can use RC4 or AES, and its last argument picks AES.
    switch (cipher) {
        case Cipher::rc4_40:
            writer.setR2EncryptionParametersInsecure("", owner, true, false, true, false);
            break;
        case Cipher::rc4_128:
            writer.setR3EncryptionParametersInsecure("", owner, true, true, false, false, false, false, qpdf_r3p_full);
            break;
        case Cipher::aes_128:
            writer.setR4EncryptionParametersInsecure("", owner, true, true, false, false, false, false, qpdf_r3p_full,
                                                     true, true);
            break;
        case Cipher::aes_256:
            writer.setR6EncryptionParameters("", owner, true, true, false, false, false, false, qpdf_r3p_full, true);
            break;
    }
    writer.write();
}

}  // namespace fixtures
