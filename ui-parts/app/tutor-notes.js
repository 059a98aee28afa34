// Tutor's notes, concept maps and the notes page: built by their own feature.
