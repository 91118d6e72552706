// Placeholder; the service object comes next.
