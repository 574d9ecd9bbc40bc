"""The back ends: text, SVG, page and JSON, drawn from the same states."""
