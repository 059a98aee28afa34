/*
 * Writes a PDF with the cairo-based maker and reads it back with Poppler, so the two libraries
 * check each other. One document of three pages covers Latin text, Devanagari text and a lone
 * image, along with a title and a nested outline. The checks then go through the same parts,
 * freeing each Poppler object as they go.
 */
#include <gtest/gtest.h>
#include <poppler.h>

#include "testsupport/testsupport.h"

TEST(PdfMaker, PagesTextOutlineAndMetadataReadBackWithPoppler) {
    testsupport::TempDir dir;
    auto path = dir / "book.pdf";
    testsupport::PdfSpec spec;
    spec.title = "Fixture Book";
    spec.pages.push_back({.lines = {"Chapter One", "The first page."}});
    // Needs a font with Devanagari glyphs, and shows that shaped text can still be extracted as
    // the original characters.
    spec.pages.push_back({.lines = {"नमस्ते दुनिया"}, .font = "Lohit Devanagari"});
    spec.pages.push_back({.lines = {}, .images = {testsupport::PdfImage{}}});
    // Each entry holds a title, a page counted from 1 and a level, so "Section" belongs under
    // "One" and "Two" returns to the top.
    spec.outline = {{"One", 1, 0}, {"Section", 2, 1}, {"Two", 3, 0}};
    testsupport::make_pdf(path, spec);

    std::string uri = "file://" + path.string();
    GError* error = nullptr;
    PopplerDocument* doc = poppler_document_new_from_file(uri.c_str(), nullptr, &error);
    ASSERT_NE(doc, nullptr) << (error ? error->message : "");
    EXPECT_EQ(poppler_document_get_n_pages(doc), 3);
    gchar* title = poppler_document_get_title(doc);
    EXPECT_STREQ(title, "Fixture Book");
    g_free(title);

    // Poppler counts pages from 0, unlike the outline entries above.
    PopplerPage* page = poppler_document_get_page(doc, 0);
    gchar* text = poppler_page_get_text(page);
    EXPECT_NE(std::string(text).find("The first page."), std::string::npos);
    g_free(text);
    g_object_unref(page);

    page = poppler_document_get_page(doc, 1);
    text = poppler_page_get_text(page);
    EXPECT_NE(std::string(text).find("नमस्ते"), std::string::npos) << text;
    g_free(text);
    g_object_unref(page);

    PopplerIndexIter* iter = poppler_index_iter_new(doc);
    ASSERT_NE(iter, nullptr);
    PopplerAction* action = poppler_index_iter_get_action(iter);
    // The title field is common to all action types, so it can be read without checking which type
    // this is.
    EXPECT_STREQ(action->any.title, "One");
    poppler_action_free(action);
    PopplerIndexIter* child = poppler_index_iter_get_child(iter);
    ASSERT_NE(child, nullptr);
    action = poppler_index_iter_get_action(child);
    EXPECT_STREQ(action->any.title, "Section");
    poppler_action_free(action);
    poppler_index_iter_free(child);
    // Moves along the same level, from "One" to "Two"; "Section" is reached only through the child
    // iterator.
    ASSERT_TRUE(poppler_index_iter_next(iter));
    action = poppler_index_iter_get_action(iter);
    EXPECT_STREQ(action->any.title, "Two");
    poppler_action_free(action);
    poppler_index_iter_free(iter);

    page = poppler_document_get_page(doc, 2);
    GList* images = poppler_page_get_image_mapping(page);
    // Finds the default image on a page that has no text.
    EXPECT_EQ(g_list_length(images), 1u);
    poppler_page_free_image_mapping(images);
    g_object_unref(page);
    g_object_unref(doc);
}
