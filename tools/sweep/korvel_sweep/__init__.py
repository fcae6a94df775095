"""The sweep runner: descriptions, Dask tasks, the results store and the report."""
