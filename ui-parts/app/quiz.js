// The quiz flow: built by its own feature.
