"""A moment of the model, the rows of a run, and their words."""
