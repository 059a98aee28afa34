// Diagram drawing, diagrams on the notes page and science drawings: built by their own feature.
// They take runtime events at the "diagrams" layer of the event chain (onRuntimeEvent in app.js).
