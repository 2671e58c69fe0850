// Placeholder translation unit for a target whose own sources are all elsewhere.
