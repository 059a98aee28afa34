// Connected study books: built by their own feature.
