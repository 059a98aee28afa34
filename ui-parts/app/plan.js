// The study plan and time estimate. For now: what the study session view asks of it; the study
// plan replaces these.

// A book's plan; `fromZero` asks for explanations from the basics.
function studyPlanFor() {
  return { fromZero: false };
}

// The plan's display for a book, its outline and the page being studied.
function refreshPlanDisplay() {}
