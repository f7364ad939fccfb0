"""Generator of Zentrik workload packs: synthetic, seeded models with NumPy references."""
