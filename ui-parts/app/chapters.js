// Chapter start and study or story books: built by their own feature.
