{seed_data_content}
