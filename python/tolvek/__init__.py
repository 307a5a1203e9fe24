"""tolvek: Python client for the tolvek datom database."""
