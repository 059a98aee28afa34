// pdf_fixtures.h: test PDFs written object by object for the structures cairo cannot draw (inherited
// resources, nested forms, chosen font names, cyclic links), and encryption of a drawn PDF.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace fixtures {

// Objects are numbered from 1 in the order added; object 1 is the catalog.
class RawPdf {
public:
    int add(std::string body);
    void set(int number, std::string body);
    int next_number() const { return static_cast<int>(m_objects.size()) + 1; }
    void write(const std::filesystem::path& path) const;

private:
    std::vector<std::string> m_objects;
};

std::string ref(int number);
// A stream object body with its /Length filled in.
std::string stream(const std::string& dict_entries, const std::string& data);
// An image XObject of the given size in pixels (one byte of data: only its dictionary matters here).
std::string image_xobject(long long width, long long height);
// A page's text drawn with font /F1.
std::string text_content(const std::vector<std::string>& lines);

// Copies a PDF, encrypted with a user password.
void encrypt_pdf(const std::filesystem::path& in, const std::filesystem::path& out, const std::string& password);

enum class Cipher { rc4_40, rc4_128, aes_128, aes_256 };
// Copies a PDF, encrypted with an empty user password and an owner password: any reader opens it
// without asking, while its strings and streams are stored encrypted.
void encrypt_pdf_for_anyone(const std::filesystem::path& in, const std::filesystem::path& out,
                            const std::string& owner_password, Cipher cipher);

}  // namespace fixtures
