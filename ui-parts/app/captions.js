// Captions and transcript: built by their own feature.
