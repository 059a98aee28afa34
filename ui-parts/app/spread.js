// The two-page reading view and contents: built by their own feature.
