// Placeholder until the consumer lands.
