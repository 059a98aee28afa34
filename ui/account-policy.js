// Which cloud copies a signed-in learner's library may hold: built by the cloud library sync.
